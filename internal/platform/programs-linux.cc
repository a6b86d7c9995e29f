#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "internal/platform/os.h"

namespace updater::platform::os {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether `program` (as the kernel reports it, links resolved) is `prefix` or below it.
bool Below(std::string_view program, std::string_view prefix) {
  if (!program.starts_with(prefix)) return false;
  return prefix.ends_with('/') || program.size() == prefix.size() || program[prefix.size()] == '/';
}

}  // namespace

// /proc/<pid>/exe names the program a process runs; a process that ended
// meanwhile, or belongs to another user, fails the readlink and is passed over.
bool ProcessRunsUnder(const std::filesystem::path& directory) {
  const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return false;
  const std::string prefix = directory.string();
  std::string link;
  char target[4096];
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    link = "/proc/";
    link += entry->d_name;
    link += "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    if (Below(std::string_view(target, static_cast<std::size_t>(n)), prefix)) return true;
  }
  return false;
}

}  // namespace updater::platform::os
