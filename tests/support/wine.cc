/*
 * Starts Windows programs under Wine with an environment put together here. The constructor
 * settles on a prefix, booting one in the build directory when none is named, and each later start
 * names that prefix to the child. A program under test is launched through the Windows helper,
 * which gets the profile's directories as arguments; the helper can also be run for its own
 * commands.
 */
#include "tests/support/wine.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/file_lock.h"
#include "tests/support/files.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelper = "windows-helper.exe";

std::vector<std::string> PrefixSettings(const fs::path& prefix) {
  // Headless: no display, no desktop integration, no .NET or HTML engine to install.
  return {"WINEPREFIX=" + prefix.string(), "WINEARCH=win64", "WINEDEBUG=-all",
          "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d", "PATH=/usr/bin:/bin",
          // Wine reads the Linux command line in the locale's character set.
          "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
}

// Makes the prefix kept in this build on first use; test processes that
// start together wait for the first one to finish it.
fs::path BuildPrefix() {
  const fs::path dir = fs::path(UPDATER_BINARY_DIR) / "wine";
  fs::create_directories(dir);
  const fs::path prefix = dir / "prefix";
  const FileLock lock(dir / "lock");
  if (!lock.held()) {
    ADD_FAILURE() << "cannot lock " << dir;
    return prefix;
  }
  // The `booted` marker is written only after wineboot exits with 0, so a prefix left half made by
  // a failed or interrupted boot has no marker and is deleted and made again.
  if (!fs::exists(dir / "booted")) {
    fs::remove_all(prefix);
    std::vector<std::string> env = PrefixSettings(prefix);  // no DISPLAY: headless
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    ChildProcess boot = ChildProcess::Spawn(kWine, {kWine, "wineboot", "-i"},
                                            {.env = env, .out = dir / "wineboot.out", .err = dir / "wineboot.log"});
    if (boot.Wait().code == 0) {
      WriteFile(dir / "booted", "");
    } else {
      ADD_FAILURE() << "wineboot failed; see " << dir / "wineboot.log";
    }
  }
  return prefix;
}

}  // namespace

fs::path WindowsBuildDir() { return UPDATER_WINDOWS_BUILD_DIR; }

std::string WindowsPath(const fs::path& path) {
  // Made absolute first: "Z:" before a relative path would mean a path from that drive's current
  // directory, not from its root.
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

Wine::Wine(fs::path build) : build_(std::move(build)) {
  const char* prefix = std::getenv("WINEPREFIX");
  // An empty WINEPREFIX counts as unset.
  prefix_ = prefix != nullptr && *prefix != '\0' ? fs::path(prefix) : BuildPrefix();
}

std::vector<std::string> Wine::Environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = PrefixSettings(prefix_);
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Child Wine::Start(const Profile& profile, const fs::path& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const fs::path& scratch) const {
  // Wine runs the helper, not the target: "run", AppData and the temporary directory come first,
  // then the target as a Windows path, so `args` must follow it directly.
  std::vector<std::string> argv = {kWine,        Program(kHelper).string(), "run", profile.appdata,
                                   profile.temp, WindowsPath(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(kWine, argv, Environment(env), scratch, scratch, ProcessGroup::kOwn);
}

Child Wine::StartHelper(const std::vector<std::string>& args, const fs::path& scratch) const {
  std::vector<std::string> argv = {kWine, Program(kHelper).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(kWine, argv, Environment(), scratch, scratch, ProcessGroup::kOwn);
}

}  // namespace updater::testing
