// Runs the programs of a Windows build under Wine from the Linux side: the
// updater, the sample game and the tests' Windows helper
// (tests/wine/windows_helper.cc).
#ifndef UPDATER_TESTS_SUPPORT_WINE_H_
#define UPDATER_TESTS_SUPPORT_WINE_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cmd/program.h"

namespace updater::testing {

// The Windows build given to this build (UPDATER_WINDOWS_BUILD_DIR), empty
// when none was given.
std::filesystem::path WindowsBuildDir();

// The Windows form of a Linux path, through the drive Z: that Wine maps to
// "/": /tmp/a b becomes Z:\tmp\a b.
std::string WindowsPath(const std::filesystem::path& path);

// What a Windows program started by Wine::Start finds in its environment:
// AppData, and TEMP and TMP, each as Windows text (WindowsPath of a Linux
// directory, or any text a test needs).
struct Profile {
  std::string appdata;
  std::string temp;
};

// One Wine prefix and the programs of one Windows build.
//
// The prefix is the one named by WINEPREFIX when that is set (the test run
// made it and keeps one Wine server running for the whole run), else one kept
// in this build's directory, made on first use.
class Wine {
 public:
  explicit Wine(std::filesystem::path build);

  const std::filesystem::path& build() const { return build_; }
  // The program of the Windows build at `relative` (such as "updater-testkeys.exe").
  std::filesystem::path Program(std::string_view relative) const { return build_ / relative; }

  // The environment of a Wine process: the prefix settings, UTF-8 for
  // non-ASCII arguments, and `extra` (NAME=value, seen by the Windows side).
  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const;

  // Starts `program` (a Linux path) with `args` under Wine, in `profile` and
  // with `env` added to the environment, in a process group of its own: a
  // signal to the group reaches the program. Its standard output and error go
  // to files in `scratch`.
  Child Start(const Profile& profile, const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env, const std::filesystem::path& scratch) const;

  // Runs the Windows helper with `args` (its "hold" or "kill" command).
  Child StartHelper(const std::vector<std::string>& args, const std::filesystem::path& scratch) const;

 private:
  std::filesystem::path build_;
  std::filesystem::path prefix_;
};

inline constexpr const char* kWine = "/usr/lib/wine/wine64";

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_WINE_H_
