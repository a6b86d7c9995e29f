#include "internal/updater/record_file.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/base/scope_guard.h"
#include "internal/platform/system.h"
#include "internal/updater/layout.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// A new, exclusively created temporary file in `directory` (the current
// directory when empty); its path goes to `temp`. Only a clash with an
// existing name earns another random name. The create error does not say
// whether the name was taken, so the name is looked up, links not followed.
std::expected<platform::File, Error> createTemporary(const fs::path& directory, fs::path& temp) {
  for (int attempt = 1;; ++attempt) {
    temp = directory / (kRecordTempPrefix + std::to_string(platform::RandomUint32()));
    auto file = platform::File::CreateExclusive(temp, kPrivateFileMode);
    if (file || attempt == kTempNameTries || !platform::Stat(temp, platform::FollowLinks::kNo)) {
      return file;
    }
  }
}

}  // namespace

Status replace(const fs::path& source, const fs::path& target) {
  return platform::Replace(source, target);
}

Status writeAtomically(const fs::path& path, std::string_view text) {
  fs::path temp;
  auto created = createTemporary(path.parent_path(), temp);
  if (!created) return Fail(std::move(created.error()));
  // After a successful replace nothing is left under the temporary name.
  ScopeGuard remove_temp([&temp] { (void)platform::Remove(temp); });

  platform::File file = std::move(*created);
  Status written = file.SetMode(kPrivateFileMode);
  if (written) written = file.Write(std::as_bytes(std::span(text)));
  if (written) written = file.Sync();
  const Status closed = file.Close();
  if (!written) return written;
  if (!closed) return closed;

  Status replaced = replace(temp, path);
  if (replaced) remove_temp.disarm();
  return replaced;
}

std::expected<std::string, Error> readBounded(const fs::path& path, std::size_t limit) {
  auto file = platform::File::OpenRegular(path);
  if (!file) return Fail(std::move(file.error()));

  std::string data;
  std::optional<Error> failure;
  // Reads straight into the string without zeroing the limit's worth first.
  data.resize_and_overwrite(limit, [&](char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      auto read = file->Read(std::as_writable_bytes(std::span(buffer + filled, size - filled)));
      if (!read) {
        failure = std::move(read.error());
        break;
      }
      if (*read == 0) break;
      filled += *read;
    }
    return filled;
  });
  if (failure) return Fail(std::move(*failure));
  return data;
}

}  // namespace updater
