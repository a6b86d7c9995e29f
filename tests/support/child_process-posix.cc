/*
 * Lets a test process look up its own arguments, program path and environment on Linux, and put on
 * itself the limits its parent passed down. ApplyLimitsAsked parses the variable and leaves the
 * system calls to ApplyLimits.
 */
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/child_process_os.h"

extern char** environ;

namespace updater::testing {

std::vector<std::string> OwnArguments(int argc, char** argv) {
  // The min keeps the range valid when argc is 0 and there is no program name to skip.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::string OwnProgram() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

namespace {

bool ApplyLimits(const ChildLimits& limits) {
  if (limits.ignore_file_size_signal) std::signal(SIGXFSZ, SIG_IGN);
  if (limits.file_size) {
    const rlimit limit{static_cast<rlim_t>(*limits.file_size), static_cast<rlim_t>(*limits.file_size)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  }
  return true;
}

}  // namespace

bool ApplyLimitsAsked() {
  const char* text = std::getenv(kChildLimitsVariable);
  if (text == nullptr) return true;
  char* end = nullptr;
  // "4096 1" gives 4096 and leaves end at " 1", which the second strtol reads as true; "-1 0" sets
  // no limit.
  const long long file_size = std::strtoll(text, &end, 10);
  ChildLimits limits{.file_size = std::nullopt, .ignore_file_size_signal = std::strtol(end, nullptr, 10) != 0};
  if (file_size >= 0) limits.file_size = file_size;
  return ApplyLimits(limits);
}

}  // namespace updater::testing
