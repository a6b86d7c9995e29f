// OS-only checks of the Win32 layer: the command line of a started game, what
// it inherits, the lock against another process and paths past 260
// characters. The test binary doubles as the process these checks start:
// with UPDATER_PLATFORM_TEST_CHILD set, it plays that role and exits before main.
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/platform/win32.h"
#include "tests/support/temp_dir.h"

namespace updater::platform {
namespace {

using updater::testing::TempDirTest;
using win32::Narrow;
using win32::QuoteCommandLine;
using win32::Widen;

constexpr const char* kRoleVariable = "UPDATER_PLATFORM_TEST_CHILD";
// Holds the decimal value of a handle in the parent, which the child then looks up in its own
// process.
constexpr const char* kHandleVariable = "UPDATER_PLATFORM_TEST_HANDLE";

// Uses the system's own parser, so quoting is judged by the rules that Windows programs go by. The
// parser returns a single block, which one LocalFree releases.
std::vector<std::string> SplitCommandLine(const std::wstring& line) {
  int count = 0;
  wchar_t** parts = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Narrow(parts[i]));
  ::LocalFree(parts);
  return args;
}

// The file a role writes, whole, by a replace.
void Report(const std::string& report, const std::string& text) {
  const auto path = PathFromText(report);
  const auto temporary = PathFromText(report + ".tmp");
  auto file = File::CreateTruncate(temporary, Mode::kPrivateRecord);
  // ReadReport polls for the final name, so the text is completed under another name first and a
  // half-written report is never seen. A failure ends the child without a report, which the parent
  // sees as "<no report>".
  if (!file || !file->Write(std::as_bytes(std::span(text))) || !file->Close()) std::_Exit(3);
  if (!Replace(temporary, path)) std::_Exit(3);
}

// Roles: "game REPORT" records its arguments, directory, standard handles and
// whether the handle named in kHandleVariable reached it; "lock PATH REPORT"
// tries the lock once.
int RunChildRoleIfAsked() {
  const auto role = GetEnvironment(kRoleVariable);
  // An ordinary test run has no role and goes on to main.
  if (!role) return 0;
  // The role name ends at the first space. For "game" the whole remainder is the report path,
  // which may therefore contain spaces.
  const std::string name = role->substr(0, role->find(' '));
  std::string rest = role->substr(role->find(' ') + 1);
  if (name == "game") {
    std::string text;
    for (const auto& arg : SplitCommandLine(::GetCommandLineW())) text += "arg " + arg + "\n";
    wchar_t directory[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, directory);
    text += "cwd " + Narrow(directory) + "\n";
    const auto handle_text = GetEnvironment(kHandleVariable).value_or("0");
    // An inherited handle keeps its numeric value in the child, so the parent's number is the
    // right one to probe. GetHandleInformation fails if that number is no open handle here.
    const auto leaked = reinterpret_cast<HANDLE>(std::strtoull(handle_text.c_str(), nullptr, 10));
    DWORD flags = 0;
    text += std::string("lock-handle ") + (::GetHandleInformation(leaked, &flags) != 0 ? "open" : "closed") + "\n";
    // The null device is a character device that is no console.
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD console_mode = 0;
    const bool null = ::GetFileType(out) == FILE_TYPE_CHAR && ::GetConsoleMode(out, &console_mode) == 0;
    text += std::string("stdout ") + (null ? "null" : "other") + "\n";
    Report(rest, text);
    // Ends the process at once, without running static destructors or reaching the tests in main.
    std::_Exit(0);
  }
  // Split at the first space, so the lock path must not contain one; only the report path after it
  // may.
  const std::string path = rest.substr(0, rest.find(' '));
  const std::string report = rest.substr(rest.find(' ') + 1);
  auto file = File::OpenOrCreate(PathFromText(path), Mode::kPrivateRecord);
  // The three outcomes stay distinct, so a file that cannot be opened is not mistaken for a lock
  // held elsewhere. The lock is still held while the report is written and goes away with the
  // process.
  Report(report, !file ? "open failed" : file->TryLock() ? "locked" : "refused");
  std::_Exit(0);
}

// The initialiser is what runs the role, during static initialisation. Role code must not rely on
// objects with dynamic initialisation in other source files, since their order relative to this
// one is unspecified.
const int kChildRole = RunChildRoleIfAsked();

std::string SelfPath() {
  // Large enough for the longest path Windows supports, so the name is not cut when the binary
  // lies in a deep directory.
  wchar_t buffer[32768];
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return Narrow(std::wstring_view(buffer, size));
}

std::string ReadReport(const std::filesystem::path& path) {
  // Up to 1000 tries with 20 ms between them give the child about 20 seconds. A single read of at
  // most 4096 bytes follows, which bounds the length of a report.
  for (int i = 0; i < 1000; ++i) {
    if (auto file = File::OpenRead(path)) {
      std::string text(4096, '\0');
      auto n = file->Read(std::as_writable_bytes(std::span(text)));
      text.resize(n.value_or(0));
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "<no report>";
}

// Starts this binary in `role` (through the environment it inherits).
std::int64_t StartRole(const std::string& role, const std::vector<std::string>& extra,
                       const std::filesystem::path& directory) {
  ::SetEnvironmentVariableW(Widen(kRoleVariable).c_str(), Widen(role).c_str());
  std::vector<std::string> argv = {SelfPath()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The child receives its copy of the environment when it is created. Clearing the variable
  // afterwards does not affect it, but keeps processes started later from taking on the role.
  auto started = StartDetached(argv, directory);
  ::SetEnvironmentVariableW(Widen(kRoleVariable).c_str(), nullptr);
  EXPECT_TRUE(started) << (started ? "" : started.error().message());
  return started.value_or(-1);
}

TEST(CommandLineTest, EveryArgumentComesBackExactlyThroughCommandLineToArgvW) {
  // Backslashes are literal unless a quote follows them. An argument such as "space and trailing\"
  // needs quotes for its spaces, so its last backslash must be doubled, or it would escape the
  // closing quote. The empty argument must be written as a pair of quotes to exist at all. The
  // first entry is the program name, which the parser reads by simpler rules without escapes.
  const std::vector<std::string> argv = {
      "C:\\Program Files\\Quell Storm\\game.exe",
      "",
      "plain",
      "with space",
      "tab\there",
      "quote\"inside",
      "\"",
      "back\\slash",
      "trailing\\",
      "trailing space\\ ",
      "space and trailing\\",
      "backslashes\\\\\"before a quote",
      "\\\\server\\share\\",
      "--update-receipt=C:\\Users\\\xc3\xa9l\xc3\xa8ve\\receipt.json",
      "\xe6\x97\xa5\xe6\x9c\xac",
  };
  EXPECT_EQ(SplitCommandLine(Widen(QuoteCommandLine(argv))), argv);
}

using Win32Test = TempDirTest;

TEST_F(Win32Test, TheGameGetsExactArgumentsItsDirectoryAndNullStreamsButNoOtherHandle) {
  // A space and non-ASCII letters in the directory name test the working directory and the report
  // path together.
  const auto work = dir() / PathFromText("version d\xc3\xa9j\xc3\xa0");
  ASSERT_TRUE(MakeDirectory(work, Mode::kReleaseDirectory));
  const auto report = work / "report";
  // An inheritable handle of the updater, as a library might open one: only
  // the handle list decides what the game gets.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE lock = ::CreateFileW(Widen(PathText(dir() / "update.lock")).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  ::SetEnvironmentVariableW(Widen(kHandleVariable).c_str(),
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(lock)).c_str());
  const std::int64_t pid = StartRole("game " + PathText(report), {"--", "a b", "", "\xc3\xa9\"\\"}, work);
  const std::string text = ReadReport(report);
  ::CloseHandle(lock);
  EXPECT_GT(pid, 0);
  // The empty argument shows as "arg " with nothing after it. "closed" means that the parent's
  // handle number is not open in the child, although the handle was created inheritable.
  EXPECT_EQ(text, "arg " + SelfPath() + "\narg --\narg a b\narg \narg \xc3\xa9\"\\\ncwd " + PathText(work) +
                      "\nlock-handle closed\nstdout null\n");
}

TEST_F(Win32Test, AGameThatCannotStartFails) {
  const auto not_a_program = dir() / "game.exe";
  ASSERT_TRUE(File::CreateExclusive(not_a_program, Mode::kExecutableReleaseFile));
  // One program does not exist; the other exists under an .exe name but is empty, so there is no
  // image to load.
  for (const auto& program : {dir() / "missing.exe", not_a_program}) {
    EXPECT_FALSE(StartDetached({PathText(program)}, dir())) << PathText(program);
  }
}

TEST_F(Win32Test, TheLockExcludesAnotherProcessUntilItsHolderClosesIt) {
  const auto path = dir() / "update.lock";
  auto held = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(held && held->TryLock());
  StartRole("lock " + PathText(path) + " " + PathText(dir() / "first"), {}, dir());
  // Waiting for the report comes before the Close below. Closing earlier could free the lock
  // before the first child has tried it.
  EXPECT_EQ(ReadReport(dir() / "first"), "refused");
  // Closing the file is all that releases the lock here; there is no separate unlock.
  ASSERT_TRUE(held->Close());
  StartRole("lock " + PathText(path) + " " + PathText(dir() / "second"), {}, dir());
  EXPECT_EQ(ReadReport(dir() / "second"), "locked");
}

TEST_F(Win32Test, AnEndedProcessDoesNotRun) {
  const std::int64_t pid = StartRole("lock " + PathText(dir() / "l") + " " + PathText(dir() / "r"), {}, dir());
  ASSERT_EQ(ReadReport(dir() / "r"), "locked");
  // The report is written just before the child exits.
  for (int i = 0; i < 500 && ProcessExists(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ProcessExists(pid));
  EXPECT_TRUE(ProcessExists(CurrentProcessId()));
  // The last value, 2 to the power 40, does not fit in the 32 bits of a Windows process id, so it
  // can name no process.
  for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
    EXPECT_FALSE(ProcessExists(bad));
}

TEST_F(Win32Test, PathsPastTwoHundredSixtyCharactersWork) {
  // Each round adds 39 characters and a separator until the path has at least 400, well past the
  // classic limit of 260.
  std::filesystem::path deep = dir();
  while (PathText(deep).size() < 400) deep /= "a-directory-name-of-forty-characters-xx";
  ASSERT_TRUE(MakeDirectories(deep, Mode::kPrivateDirectory));
  const auto temporary = deep / ".record-1";
  auto file = File::CreateExclusive(temporary, Mode::kPrivateRecord);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->Write(std::as_bytes(std::span(std::string_view("deep")))));
  ASSERT_TRUE(file->Sync());
  ASSERT_TRUE(file->Close());
  ASSERT_TRUE(Replace(temporary, deep / "active.json"));
  EXPECT_EQ(Stat(deep / "active.json", FollowLinks::kNo)->size, 4);
  // A single entry shows that the replace also took the temporary name away.
  EXPECT_EQ(ListDirectory(deep).entries.size(), 1u);
  EXPECT_TRUE(AvailableBytes(deep));
  // This is the first of the nested directories, so RemoveAll has to walk down through the long
  // paths itself.
  auto top = dir() / "a-directory-name-of-forty-characters-xx";
  ASSERT_TRUE(RemoveAll(top));
  EXPECT_FALSE(Exists(top));
}

TEST_F(Win32Test, TextThatIsNotUtf8NamesAFileWithAReplacementForEachStrayByte) {
  const std::string replacement = "\xef\xbf\xbd";
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffb" would
  // be read as one escape. The byte ff gives one replacement; e2 82, the start of a three-byte
  // sequence without its end, gives two.
  EXPECT_EQ(PathText(PathFromText("a\xff"
                                  "b\xe2\x82"
                                  "c")),
            "a" + replacement + "b" + replacement + replacement + "c");
  EXPECT_EQ(PathText(PathFromText("\xc3\xa9\xe6\x97\xa5")), "\xc3\xa9\xe6\x97\xa5");
  auto file = File::CreateExclusive(dir() / PathFromText("\xfe"), Mode::kReleaseFile);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->Close());
  const auto listing = ListDirectory(dir());
  ASSERT_EQ(listing.entries.size(), 1u);
  // The listing gives back the name as it was stored, with the replacement character and not the
  // original byte.
  EXPECT_EQ(listing.entries[0].name, replacement);
}

// Only a whole path names the profile: a relative AppData would make the
// root depend on the working directory, so it counts as none, as an empty one does.
TEST(UserConfigDirectoryTest, IsAppDataWhenItIsAnAbsolutePathAndNothingOtherwise) {
  const std::optional<std::string> saved = GetEnvironment("AppData");
  // "\Users\zoe\AppData" has no drive and depends on the current one, and "C:Roaming" depends on
  // the current directory of drive C, so neither is absolute. A network share path is.
  const struct {
    const wchar_t* value;
    bool absolute;
  } cases[] = {
      {L"C:\\Users\\Zo\u00eb O'Brien \u65e5\u672c\\AppData\\Roaming", true},
      {L"\\\\server\\profiles\\zoe", true},
      {L"", false},
      {L"AppData\\Roaming", false},
      {L"\\Users\\zoe\\AppData", false},
      {L"C:Roaming", false},
      {L".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.value));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"AppData", c.value));
    auto directory = UserConfigDirectory();
    if (!c.absolute) {
      EXPECT_FALSE(directory) << PathText(*directory);
    } else {
      ASSERT_TRUE(directory) << directory.error().message();
      EXPECT_EQ(PathText(*directory), Narrow(c.value));  // every character kept
    }
  }
  ::SetEnvironmentVariableW(L"AppData", nullptr);
  // Passing a null value removes the variable, which covers the unset case beside the empty one
  // above.
  EXPECT_FALSE(UserConfigDirectory());
  ::SetEnvironmentVariableW(L"AppData", saved ? Widen(*saved).c_str() : nullptr);
}

}  // namespace
}  // namespace updater::platform
