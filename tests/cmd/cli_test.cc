// The updater program run as a process: what reaches standard error, the
// exit code and the files, for everything decided before an action runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cmd/program.h"
#include "tests/cmd/usage.h"
#include "tests/support/child_process.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// The macro is a string literal, so the two literals join at compile time without an operator.
const std::string kProgram = UPDATER_BINARY_DIR "/updater";
const std::string kBadKeysProgram = UPDATER_BINARY_DIR "/updater_badkeys";

// GoogleTest builds a new fixture for each test, so each starts with its own empty directories.
// The installation root and the home directory are deliberately not among those made here: where a
// test has not made them itself, finding them afterwards proves that the program did.
class CommandLine : public ::testing::Test {
 protected:
  CommandLine() {
    fs::create_directories(config());
    fs::create_directories(work());
    fs::create_directories(scratch());
  }

  fs::path config() const { return dir_.path() / "config"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path scratch() const { return dir_.path() / "scratch"; }
  // Spells out where the program is expected to put its root, and creates nothing. A test that
  // needs files there before the run has to make the directory first.
  fs::path root() const { return config() / "QuellStorm" / "installations" / "beta"; }

  std::vector<std::string> Environment() const {
    return {"XDG_CONFIG_HOME=" + config().string(), "HOME=" + (dir_.path() / "home").string(), "PATH=/usr/bin:/bin"};
  }

  // Runs the updater as "updater" with `args` in the work directory.
  ProgramRun Run(const std::vector<std::string>& args, const std::string& program = kProgram) const {
    return RunWith(args, Environment(), program);
  }
  ProgramRun RunWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& program = kProgram) const {
    // The name in argv[0] is fixed and separate from the file that is executed, so the expected
    // usage text says "updater" for either program.
    std::vector<std::string> argv{"updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(program, argv, env, work(), scratch());
  }

  TempDir dir_;
};

TEST_F(CommandLine, HelpRequestWritesOnlyTheUsageAndExitsWithZero) {
  for (const std::string arg : {"-help", "--help", "-h", "--h"}) {
    // The undefined flag after the help flag would be an error by itself. That it goes unreported
    // shows that parsing stops at the help request, while the -status before it has been parsed
    // without any file being written.
    const ProgramRun run = Run({"-status", "status.json", arg, "-undefined"});
    EXPECT_EQ(run.exit_code, 0) << arg;
    EXPECT_EQ(run.err, Usage("updater", UPDATER_DEFAULT_GATEWAY)) << arg;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_empty(config()));
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(CommandLine, UsageNamesTheProgramAsItWasInvoked) {
  // The file executed is still kProgram; just argv[0] differs. The usage must repeat it unchanged,
  // with its directory, its capital letter and its extension.
  const ProgramRun run = RunProgram(kProgram, {"/some/where/Updater.exe", "-h"}, Environment(), work(), scratch());
  EXPECT_EQ(run.err, Usage("/some/where/Updater.exe", UPDATER_DEFAULT_GATEWAY));
}

TEST_F(CommandLine, FlagErrorsWriteTheMessageAndTheUsageAndExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The numbers sit at the edges: 0x1_0000_0000_0000_0000 is 2^64, one more than 64 unsigned bits
  // hold, and -9223372036854775809 is one below the smallest signed 64-bit value. The case with a
  // zero-width space shows that unprintable characters are escaped in the message. Its literal is
  // split because "\x8b1" would be read as one longer hex escape.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"---status=s"}, "bad flag syntax: ---status=s"},
      {{"-=launch"}, "bad flag syntax: -=launch"},
      {{"-action", "launch", "-status"}, "flag needs an argument: -status"},
      {{"-current", "1__0"}, "invalid value \"1__0\" for flag -current: parse error"},
      {{"-sequence=0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -sequence: value out of range"},
      {{"-parent", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -parent: value out of range"},
      {{"-current",
        "\xe2\x80\x8b"
        "1\n"},
       "invalid value \"\\u200b1\\n\" for flag -current: parse error"},
      {{"-retry=no"}, "invalid boolean value \"no\" for -retry: parse error"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_EQ(run.err, c.message + "\n" + Usage("updater", UPDATER_DEFAULT_GATEWAY));
  }
  // The fixture made this directory empty, so a root created before the flags were checked would
  // show up here.
  EXPECT_TRUE(fs::is_empty(config()));
}

TEST_F(CommandLine, UnknownActionIsRefusedAfterTheRootIsCreated) {
  WriteFile(work() / "status.json", "before");
  // The action is matched exactly: another case, a trailing space or a newline is enough to refuse
  // it, and so is an empty value.
  for (const std::string action : {"Launch", "", "PREPARE", "prepare ", "launch\n"}) {
    const ProgramRun run = Run({"-status", "status.json", "-action", action});
    EXPECT_EQ(run.exit_code, 2) << action;
    EXPECT_EQ(run.err, "unknown updater action\n") << action;
  }
  // The refusal goes to standard error alone; the record that the caller had before stays as it
  // was.
  EXPECT_EQ(ReadFile(work() / "status.json"), "before");
  EXPECT_TRUE(fs::is_directory(root()));
}

// Standard error a pipe whose reader has gone, as when the caller stopped
// reading: the line cannot be written, and the exit code must still say what
// happened rather than the signal of the failed write.
TEST_F(CommandLine, AStandardErrorNobodyReadsDoesNotChangeTheExitCode) {
  // The first three cases end while the command line is being decided. The last is a valid launch
  // that fails, so it covers the error line of an action as well.
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-help"}, 0},
      {{"-bogus"}, 2},
      {{"-action", "Launch"}, 2},
      {{"-action", "launch", "-sequence", "1"}, 1},  // no release installed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    std::vector<std::string> argv{"updater"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    int ends[2];
    // The reading end is closed before the program starts, so its first write already fails. With
    // the end still open, a short line could land in the pipe's buffer and the test would pass
    // without testing anything.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(close(ends[0]), 0);
    // What the program does with SIGPIPE is the point: it starts from the default.
    auto child = ChildProcess::Spawn(kProgram, argv, {.env = Environment(), .cwd = work(), .err_descriptor = ends[1]});
    // The test's own copy of the writing end is of no use once the program has been started, and
    // would stay open through the later cases.
    ASSERT_EQ(close(ends[1]), 0);
    const ExitStatus status = child.Wait();
    // Checked before the code, since a process ended by a signal has no exit code of its own to
    // compare.
    ASSERT_EQ(status.signal, 0) << "ended by signal " << status.signal;
    EXPECT_EQ(status.code, c.code);
  }
}

// Status records written over the store's records or its lock file would
// break the installation; such a status path is refused before anything is
// written or removed, however the path is spelt.
TEST_F(CommandLine, AStatusPathInsideTheRootIsRefusedAndNothingChanges) {
  fs::create_directories(root());
  // Serves twice: as what is put into the root before the runs, and as the exact contents expected
  // after each of them.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"active.json", "active"}, {"seen.json", "seen"}, {"failed.json", "failed"}, {"update.lock", ""}};
  for (const auto& [name, text] : files) WriteFile(root() / name, text);
  fs::create_directories(work() / "inside");
  fs::create_directory_symlink(root(), work() / "link");
  // The versions directory does not exist, so this link has no target yet. The check has to follow
  // it all the same, because a later step could create the target.
  fs::create_directory_symlink(root() / "versions", work() / "dangling");
  const fs::path up = root().parent_path();

  // The spellings defeat a plain comparison of text: doubled slashes, a detour through a missing
  // directory, links, and relative paths that depend on the working directory. For
  // "dangling/../status.json", dropping ".." as text gives work/status.json, but following the
  // link first gives root/versions/.., which is the root itself.
  const struct {
    std::string status;
    fs::path cwd;
  } cases[] = {
      {(root() / "active.json").string(), work()},
      {(root() / "seen.json").string(), work()},
      {(root() / "update.lock").string(), work()},
      {root().string() + "/", work()},
      {root().string() + "//runs/status.json", work()},
      {(up / "x" / ".." / "beta" / "." / "status.json").string(), work()},
      {(root() / "versions" / "new" / "status.json").string(), work()},
      {"link/active.json", work()},
      {"dangling/status.json", work()},  // lands in the root once prepare makes versions
      {"dangling/../status.json", work()},
      {"status.json", root()},
      {"../beta/seen.json", root()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // With -retry the program deletes failed.json, which is one of the prepared files. Its
    // survival therefore shows that the status path is checked before the retry is acted on.
    const ProgramRun run =
        RunProgram(kProgram, {"updater", "-status", c.status, "-retry", "-gateway", "https://127.0.0.1:1"},
                   Environment(), c.cwd, scratch());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "status file must not be inside the installation root\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root())) names.push_back(entry.path().filename().string());
    // The count catches anything added to the root, such as a status record or a new directory;
    // the comparison below catches a file that was changed or removed.
    EXPECT_EQ(names.size(), files.size());
    for (const auto& [name, text] : files) EXPECT_EQ(ReadFile(root() / name), text) << name;
  }

  // Beside the root, even under a name that begins like it, is fine.
  fs::create_directories(up / "beta2");
  const ProgramRun beside =
      Run({"-status", (up / "beta2" / "status.json").string(), "-gateway", "https://127.0.0.1:1"});
  // An exit code of 0 does not mean that an update was installed, as prepare reports its failures
  // in the status file. Together with that file's existence it shows that the path was accepted
  // and written to.
  EXPECT_EQ(beside.exit_code, 0) << beside.err;
  EXPECT_TRUE(fs::exists(up / "beta2" / "status.json"));
}

TEST_F(CommandLine, NumbersWithBasePrefixesAndUnderscoresAreAccepted) {
  for (const std::string value : {"010", "0x10", "1_000", "0b1_1", "0o7"}) {
    // Each value is given in three ways: as a separate argument, after "=", and negated behind a
    // double dash, which needs a signed flag. The action "x" does not exist, so reaching its error
    // proves that the numbers parsed, though not which values they gave.
    const ProgramRun run = Run({"-current", value, "-sequence=" + value, "--parent", "-" + value, "-action=x"});
    EXPECT_EQ(run.exit_code, 2) << value;
    EXPECT_EQ(run.err, "unknown updater action\n") << value;
  }
}

TEST_F(CommandLine, RootIsCreatedPrivateWithItsParents) {
  const ProgramRun run = Run({"-action", "none"});
  EXPECT_EQ(run.exit_code, 2);
  // The configuration directory above these existed before the run, so its mode is not the
  // program's doing and is left out.
  for (const fs::path& dir : {config() / "QuellStorm", config() / "QuellStorm" / "installations", root()}) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    // The mask leaves the nine permission bits, so a set-group-ID bit inherited from the parent
    // directory cannot fail the test. What remains must be exactly 0700.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
}

TEST_F(CommandLine, RootFallsBackToHomeConfigWhenXdgIsNotAbsolute) {
  const fs::path home = dir_.path() / "home";
  // The fixture does not create this home directory, so the program has to make it along with the
  // rest of the path.
  const ProgramRun run = RunWith({"-action", "none"}, {"XDG_CONFIG_HOME=relative", "HOME=" + home.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(fs::is_directory(home / ".config" / "QuellStorm" / "installations" / "beta"));
}

TEST_F(CommandLine, RetryDeletesTheFailedRecordEvenForAnUnknownAction) {
  fs::create_directories(root());
  WriteFile(root() / "failed.json", R"({"sequence":7,"hash":"x"})");
  WriteFile(root() / "seen.json", R"({"sequence":7,"hash":"x"})");
  // The retry is handled before the action is looked at, so the record goes although the run is
  // refused. The other record has the same contents and must stay, which shows that the file is
  // chosen by name.
  ProgramRun run = Run({"-retry", "-action", "Launch"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "unknown updater action\n");
  EXPECT_FALSE(fs::exists(root() / "failed.json"));
  EXPECT_TRUE(fs::exists(root() / "seen.json"));

  // A missing record is no error.
  run = Run({"--retry=true", "-action", "Launch"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "unknown updater action\n");
}

TEST_F(CommandLine, RetryFalseKeepsTheFailedRecord) {
  fs::create_directories(root());
  WriteFile(root() / "failed.json", "{}");
  // The value must be joined with "=": a bare -retry does not take the next argument as its value,
  // as the runs with "-retry -action" show.
  const ProgramRun run = Run({"-retry=false", "-action", "Launch"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(fs::exists(root() / "failed.json"));
}

TEST_F(CommandLine, RootThatCannotBeCreatedEndsSilentlyWithOne) {
  // A regular file in the middle of the path makes creating the directories fail for every user,
  // whereas a directory without write permission would not stop root.
  WriteFile(config() / "QuellStorm", "a file where a directory belongs");
  const ProgramRun run = Run({"-status", "status.json", "-action", "launch"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(work() / "status.json"));
}

// A relative HOME counts as none: it would put the root under whatever
// directory the caller runs in (here the working directory, which stays empty).
TEST_F(CommandLine, NoConfigurationDirectoryEndsSilentlyWithOne) {
  // Covers variables that are absent, set but empty, and relative both with and without a leading
  // "./". None of them gives an absolute base, and the program must not fall back to a place of
  // its own choosing.
  for (const auto& env : std::vector<std::vector<std::string>>{
           {}, {"HOME="}, {"XDG_CONFIG_HOME=rel", "HOME="}, {"HOME=home"}, {"XDG_CONFIG_HOME=rel", "HOME=./home"}}) {
    SCOPED_TRACE(::testing::PrintToString(env));
    // Both flags would touch files if the run went on: -status by writing a record, -retry by
    // looking for one under a root that cannot be named.
    const ProgramRun run = RunWith({"-status", "status.json", "-retry"}, env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(fs::is_empty(work()));
}

TEST_F(CommandLine, InvalidBuiltInKeySetEndsWithOneBeforeTheRootIsMade) {
  const ProgramRun run = Run({"-action", "launch", "-status", "status.json"}, kBadKeysProgram);
  // The code is the same as for a root that cannot be created, but here a message tells the two
  // apart. The empty directories below show that the keys are checked before anything is written.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Updater has no valid release keys.\n");
  EXPECT_TRUE(fs::is_empty(config()));
  EXPECT_TRUE(fs::is_empty(work()));

  // The flags are still parsed first, with the build's own default gateway.
  const ProgramRun help = Run({"-h"}, kBadKeysProgram);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, Usage("updater", "https://x.invalid"));
}

}  // namespace
}  // namespace updater::testing
