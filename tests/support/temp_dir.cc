#include "tests/support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "internal/platform/fs.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// Gives the owner full rights on `directory` and every directory below it,
// so each can be listed and emptied.
void RestoreOwnerPermissions(const fs::path& directory) {
  std::error_code ignored;
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::directory_iterator it(directory, ignored), end; it != end; it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) RestoreOwnerPermissions(it->path());
  }
}

}  // namespace

TempDir::TempDir() {
  auto made =
      platform::MakeUniqueDirectory(fs::temp_directory_path(), "updater-test-", platform::Mode::kPrivateDirectory);
  if (!made) {
    // Nothing a test does makes sense without its directory.
    std::fprintf(stderr, "temporary directory: %s\n", made.error().message().c_str());
    std::abort();
  }
  path_ = *made;
}

TempDir::~TempDir() {
  RestoreOwnerPermissions(path_);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace updater::testing
