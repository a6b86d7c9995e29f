// The contract of the file and file-system layer, run against the real OS.
#include "internal/platform/fs.h"

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/file.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "tests/support/temp_dir.h"

namespace updater::platform {
namespace {

using updater::testing::TempDirTest;

// The span only points into `text`, so the characters must outlive the call it is passed to. The
// literals and local strings used here do.
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// Creates the file or empties an existing one, so a test can call it without clearing up first. An
// ASSERT here returns from this helper only: the test is marked as failed but its next lines still
// run.
void WriteText(const std::filesystem::path& path, std::string_view text) {
  auto file = File::CreateTruncate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->Write(Bytes(text)));
  ASSERT_TRUE(file->Close());
}

// Reads until a read gives 0 bytes, the end of the file. A failure comes back as text in angle
// brackets, so a comparison with the expected content fails and prints the reason. ASSERT cannot
// be used here, because it needs a function that returns void.
std::string ReadText(const std::filesystem::path& path) {
  auto file = File::OpenRead(path);
  if (!file) return "<" + file.error().message() + ">";
  std::string text;
  std::byte buffer[7];  // small, so reads come in several pieces
  for (;;) {
    auto n = file->Read(buffer);
    if (!n) return "<" + n.error().message() + ">";
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The contract of every error: the operation and the path, then the OS's own
// text (which differs between systems), and the kind callers test.
void ExpectError(const Error& error, std::string_view op, const std::filesystem::path& path, Error::Kind kind) {
  // For operation "open" the message must begin with "open ", the path and ": ". The size check
  // then demands that some OS text follows, without saying which.
  const std::string prefix = std::string(op) + " " + PathText(path) + ": ";
  EXPECT_TRUE(error.message().starts_with(prefix) && error.message().size() > prefix.size()) << error.message();
  EXPECT_EQ(error.kind(), kind) << error.message();
}

// A symbolic link, or a skip where none can be made (libstdc++ for mingw
// makes none; Windows also needs a right to make them).
#define MAKE_LINK_OR_SKIP(make)                                                         \
  do {                                                                                  \
    std::error_code link_error;                                                         \
    make;                                                                               \
    if (link_error) GTEST_SKIP() << "no symbolic links here: " << link_error.message(); \
  } while (false)

// Keeps the order of the listing, so comparing the names also checks how they were sorted.
std::vector<std::string> Names(const Listing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  return names;
}

using FileTest = TempDirTest;

// The text has 21 bytes and ReadText takes at most 7 at a time, so at least three reads must join
// up without a gap or a repeat.
TEST_F(FileTest, WrittenBytesReadBackWhole) {
  const auto path = dir() / "data";
  WriteText(path, "hello, platform layer");
  EXPECT_EQ(ReadText(path), "hello, platform layer");
}

TEST_F(FileTest, ReadAtReadsWhereAskedWhateverWasReadBeforeAndNothingPastTheEnd) {
  const auto path = dir() / "data";
  WriteText(path, "0123456789");
  auto file = File::OpenRead(path);
  ASSERT_TRUE(file) << file.error().message();
  char buffer[4];
  const auto bytes = std::as_writable_bytes(std::span(buffer));
  // The buffer is shared by all calls and keeps old bytes, so only the first `*read` characters
  // count. The read at 8 gets two bytes after a read that filled all four; taking the whole buffer
  // would add leftovers to "89".
  const auto at = [&](std::int64_t offset) {
    auto read = file->ReadAt(offset, bytes);
    return read ? std::string(buffer, *read) : "error: " + read.error().message();
  };
  // The offsets go forward to 6 and then back to 1, so a read that went on from the previous
  // position would give the wrong bytes. Offset 10 is exactly the size and 1000 lies far past it:
  // both give an empty read, not an error.
  EXPECT_EQ(at(6), "6789");
  EXPECT_EQ(at(1), "1234");
  EXPECT_EQ(at(8), "89");
  EXPECT_EQ(at(10), "");
  EXPECT_EQ(at(1000), "");
}

TEST_F(FileTest, OpeningAMissingFileNamesOperationPathAndOsTextAndIsNotFound) {
  const auto path = dir() / "active.json";
  auto file = File::OpenRead(path);
  ASSERT_FALSE(file);
  ExpectError(file.error(), "open", path, Error::Kind::kNotFound);
}

TEST_F(FileTest, OpenRegularReadsARegularFileAndRefusesADirectory) {
  const auto path = dir() / "record";
  WriteText(path, "{}");
  auto file = File::OpenRegular(path);
  ASSERT_TRUE(file) << file.error().message();
  std::byte buffer[8];
  // A failed read becomes 0 here and so differs from the 2 bytes of "{}".
  EXPECT_EQ(file->Read(buffer).value_or(0), 2u);

  // This refusal has a fixed text instead of the OS's own, so the whole message can be compared. A
  // missing path must still be reported as not found, so that callers can tell the two apart.
  auto directory = File::OpenRegular(dir());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "open " + PathText(dir()) + ": not a regular file");
  EXPECT_TRUE(File::OpenRegular(dir() / "missing").error().not_found());
}

TEST_F(FileTest, ResolvePathFollowsLinksAlsoToWhatDoesNotExistYet) {
  namespace fs = std::filesystem;
  // The temporary directory may itself be reached through a link. Without its canonical form the
  // expected paths below would differ from the resolved ones for that reason alone.
  const auto base = fs::canonical(dir());
  fs::create_directory(base / "a");
  struct Case {
    fs::path path;
    fs::path resolved;
  };
  const auto expect = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto resolved = ResolvePath(c.path);
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, c.resolved) << PathText(c.path);
    }
  };
  // These cases need no links, so they run even where the rest of the test is skipped. "b" does
  // not exist, yet "b/.." must still cancel out. The second path is built from text to keep its
  // doubled and trailing slashes.
  expect({
      {base / "a" / "." / "b" / ".." / "c", base / "a" / "c"},
      {fs::path(PathText(base) + "//a/"), base / "a"},
  });

  // One error code serves all three links: each is tried only if the one before it was made, so
  // the skip message shows the first failure.
  std::error_code linked;
  fs::create_directory_symlink(base / "a", base / "link", linked);
  // A relative link target counts from the directory that holds the link, so this one means
  // base/missing/deeper, and neither part of it exists.
  if (!linked) fs::create_directory_symlink("missing/deeper", base / "dangling", linked);
  if (!linked) fs::create_symlink("loop", base / "loop", linked);
  if (linked) GTEST_SKIP() << "this system makes no symbolic links: " << linked.message();
  // The last case shows that a link is followed before ".." is applied: "dangling" becomes
  // missing/deeper, and its parent is "missing". Dropping "dangling/.." as mere text would give
  // the base directory instead.
  expect({
      {base / "link" / "x", base / "a" / "x"},
      {base / "link" / ".." / "y", base / "y"},
      {base / "dangling" / "z", base / "missing" / "deeper" / "z"},
      {base / "dangling" / "..", base / "missing"},
  });
  // "loop" points to itself, so following it can never arrive anywhere. The call must end with an
  // error, and that error names the path as it was asked for, including "x".
  auto looping = ResolvePath(base / "loop" / "x");
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().message().starts_with("resolve " + PathText(base / "loop" / "x") + ": "))
      << looping.error().message();
}

TEST_F(FileTest, CreateExclusiveRefusesAnExistingFileAndLeavesItAlone) {
  const auto path = dir() / "taken";
  WriteText(path, "old");
  auto file = File::CreateExclusive(path, Mode::kPrivateRecord);
  ASSERT_FALSE(file);
  // An existing file is reported as kOther, so it cannot be mistaken for a missing one.
  ExpectError(file.error(), "open", path, Error::Kind::kOther);
  EXPECT_EQ(ReadText(path), "old");
}

TEST_F(FileTest, CreateTruncateEmptiesAnExistingFile) {
  const auto path = dir() / "status";
  // The old text is longer than the new one on purpose. If the file were only overwritten from the
  // start, the result would be "newong old record".
  WriteText(path, "a long old record");
  auto file = File::CreateTruncate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(Bytes("new")));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadText(path), "new");
}

TEST_F(FileTest, OpenOrCreateNeverTruncates) {
  const auto path = dir() / "update.lock";
  WriteText(path, "keep");
  auto file = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadText(path), "keep");
  auto fresh = File::OpenOrCreate(dir() / "new.lock", Mode::kPrivateRecord);
  ASSERT_TRUE(fresh);
  // A file made by OpenOrCreate starts out empty.
  EXPECT_EQ(Stat(dir() / "new.lock", FollowLinks::kNo)->size, 0);
}

// How a kept download goes on: cut back to what is trusted, then written on from there.
TEST_F(FileTest, TruncateCutsTheFileAndTheNextWriteGoesOnFromTheCut) {
  const auto path = dir() / "part";
  WriteText(path, "trusted, and then some");
  auto file = File::OpenOrCreate(path, Mode::kPrivateRecord);
  ASSERT_TRUE(file);
  // Seven bytes are "trusted". The file was opened without reading or writing, so the cut must
  // also move the write position to 7: a write at position 0 would turn the text into " moreed".
  // After " more" the length is 12, so the second Truncate removes nothing and "!" must still land
  // at the end.
  ASSERT_TRUE(file->Truncate(7));
  EXPECT_EQ(Stat(path, FollowLinks::kNo)->size, 7);
  ASSERT_TRUE(file->Write(Bytes(" more")));
  ASSERT_TRUE(file->Truncate(12));
  ASSERT_TRUE(file->Write(Bytes("!")));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadText(path), "trusted more!");
}

TEST_F(FileTest, CloseTwiceIsHarmlessAndMoveAssignmentClosesTheOldFile) {
  auto first = File::OpenOrCreate(dir() / "first", Mode::kPrivateRecord);
  auto second = File::OpenOrCreate(dir() / "second", Mode::kPrivateRecord);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->TryLock());
  // Assigning over `first` must close it, which releases its lock.
  *first = std::move(*second);
  // The path moves along with the handle, so later errors name the file that is really open.
  EXPECT_EQ(first->path(), dir() / "second");
  // The lock is asked for through a second, separate opening of the same file. It can be had only
  // if the assignment closed the old handle instead of leaking it.
  auto again = File::OpenOrCreate(dir() / "first", Mode::kPrivateRecord);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->TryLock());
  // The first call really closes the file; the second finds nothing open and still reports
  // success.
  EXPECT_TRUE(first->Close());
  EXPECT_TRUE(first->Close());
  EXPECT_FALSE(first->is_open());
}

TEST_F(FileTest, SyncAndWritebackWorkOnAWrittenFile) {
  auto file = File::CreateExclusive(dir() / "synced", Mode::kPrivateRecord);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(Bytes("durable")));
  // The range covers the seven bytes of "durable". Nothing is checked here; the calls after it
  // show that the file can still be synced and closed.
  file->StartWriteback(0, 7);
  EXPECT_TRUE(file->Sync());
  EXPECT_TRUE(file->Close());
}

TEST_F(FileTest, OperationsOnAClosedFileFailWithTheirName) {
  auto file = File::CreateExclusive(dir() / "closed", Mode::kPrivateRecord);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Close());
  auto written = file->Write(Bytes("x"));
  ASSERT_FALSE(written);
  // The error still names the path, so a File must remember it after Close.
  ExpectError(written.error(), "write", dir() / "closed", Error::Kind::kOther);
}

using FsTest = TempDirTest;

TEST_F(FsTest, StatReportsTypeAndSizeWithAndWithoutFollowingLinks) {
  WriteText(dir() / "file", "12345");
  // The macro declares `link_error` itself, so the call passed to it must use exactly that name.
  // When the link cannot be made, the macro returns from the test and nothing below it runs.
  MAKE_LINK_OR_SKIP(std::filesystem::create_symlink(dir() / "file", dir() / "link", link_error));
  auto followed = Stat(dir() / "link", FollowLinks::kYes);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, FileType::kRegular);
  // Five bytes is the size of the target "12345", not that of the link.
  EXPECT_EQ(followed->size, 5);
  EXPECT_EQ(Stat(dir() / "link", FollowLinks::kNo)->type, FileType::kSymlink);
  EXPECT_EQ(Stat(dir(), FollowLinks::kNo)->type, FileType::kDirectory);
  auto missing = Stat(dir() / "missing", FollowLinks::kYes);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FsTest, ExistsSeesDanglingLinksButNotMissingPaths) {
  MAKE_LINK_OR_SKIP(std::filesystem::create_symlink(dir() / "nowhere", dir() / "dangling", link_error));
  // The link is there although its target is not. Later tests rely on this: a false result means
  // that the link itself is gone, too.
  EXPECT_TRUE(Exists(dir() / "dangling"));
  EXPECT_TRUE(Exists(dir()));
  EXPECT_FALSE(Exists(dir() / "missing"));
}

TEST_F(FsTest, ListDirectorySortsByByteOrderAndReportsEntryTypesWithoutFollowingLinks) {
  // The names are created out of order and chosen to tell byte order from other orders: ".run-10"
  // comes before ".run-9" because '1' is less than '9', and "B" comes before "a". The last name
  // starts with byte 0xC3, which sorts last only if bytes are compared as unsigned values.
  for (const char* name : {"B", "a", ".run-10", ".run-9", "\xc3\xa9"}) WriteText(dir() / PathFromText(name), "");
  ASSERT_TRUE(MakeDirectory(dir() / "sub", Mode::kPrivateDirectory));
  // libstdc++ for mingw makes no links: there the listing is checked without one.
  std::error_code link_error;
  std::filesystem::create_directory_symlink(dir() / "sub", dir() / "to-sub", link_error);
  std::vector<std::string> expected = {".run-10", ".run-9", "B", "a", "sub", "to-sub", "\xc3\xa9"};
  if (link_error) std::erase(expected, "to-sub");
  const Listing listing = ListDirectory(dir());
  EXPECT_FALSE(listing.error);
  EXPECT_EQ(Names(listing), expected);
  // Indexes 0 and 4 hold ".run-10" and "sub" with or without the link, because "to-sub" sorts
  // after both. Index 5 is the link only if it could be made; otherwise it is the last file, hence
  // the condition.
  EXPECT_EQ(listing.entries[0].type, FileType::kRegular);
  EXPECT_EQ(listing.entries[4].type, FileType::kDirectory);
  if (!link_error) {
    EXPECT_EQ(listing.entries[5].type, FileType::kSymlink);
  }
}

TEST_F(FsTest, ListingAMissingDirectoryGivesNoEntriesAndANotFoundError) {
  const Listing listing = ListDirectory(dir() / "missing");
  EXPECT_TRUE(listing.entries.empty());
  // The error is optional and is dereferenced on the next line, so the test has to stop here if
  // there is none.
  ASSERT_TRUE(listing.error);
  ExpectError(*listing.error, "open", dir() / "missing", Error::Kind::kNotFound);
}

TEST_F(FsTest, MakeDirectoryFailsWhenAnythingIsThere) {
  ASSERT_TRUE(MakeDirectory(dir() / "d", Mode::kPrivateDirectory));
  auto again = MakeDirectory(dir() / "d", Mode::kPrivateDirectory);
  ASSERT_FALSE(again);
  ExpectError(again.error(), "mkdir", dir() / "d", Error::Kind::kOther);
}

TEST_F(FsTest, MakeDirectoriesCreatesMissingParentsAndAcceptsAnExistingDirectory) {
  const auto deep = dir() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirectories(deep, Mode::kPrivateDirectory));
  // Checks each level and not just the deepest, without following links, so each one must be a
  // real directory.
  for (const auto& path : {dir() / "a", dir() / "a" / "b", deep}) {
    auto info = Stat(path, FollowLinks::kNo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, FileType::kDirectory);
  }
  EXPECT_TRUE(MakeDirectories(deep, Mode::kPrivateDirectory));
  // A trailing slash leaves the path with an empty last part. It must be accepted for a directory
  // that exists, and for a missing one "y" itself must be made, not only its parent "x".
  EXPECT_TRUE(MakeDirectories(dir() / "a" / "b/", Mode::kPrivateDirectory));
  EXPECT_TRUE(MakeDirectories(dir() / "x" / "y/", Mode::kPrivateDirectory));
  EXPECT_EQ(Stat(dir() / "x" / "y", FollowLinks::kNo)->type, FileType::kDirectory);
}

TEST_F(FsTest, MakeDirectoriesRefusesAFileInTheWay) {
  WriteText(dir() / "file", "");
  // The file is first the target itself and then a parent of the target. Success is allowed only
  // where a directory really ends up in place.
  EXPECT_FALSE(MakeDirectories(dir() / "file", Mode::kPrivateDirectory));
  EXPECT_FALSE(MakeDirectories(dir() / "file" / "below", Mode::kPrivateDirectory));
}

TEST_F(FsTest, MakeUniqueDirectoryNamesAPrefixAndDecimalDigits) {
  auto first = MakeUniqueDirectory(dir(), "launch-", Mode::kPrivateDirectory);
  auto second = MakeUniqueDirectory(dir(), "launch-", Mode::kPrivateDirectory);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& made : {*first, *second}) {
    EXPECT_EQ(made.parent_path(), dir());
    const std::string name = PathText(made.filename());
    ASSERT_TRUE(name.starts_with("launch-"));
    // "launch-" has 7 characters, so the rest of the name must be the number.
    const std::string digits = name.substr(7);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    // Shifting by 32 bits leaves 0 only for values up to 4294967295, so the number must fit in 32
    // bits.
    EXPECT_EQ(std::stoull(digits) >> 32, 0u) << name;
    EXPECT_EQ(Stat(made, FollowLinks::kNo)->type, FileType::kDirectory);
  }
  auto missing = MakeUniqueDirectory(dir() / "missing", "launch-", Mode::kPrivateDirectory);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FsTest, RemoveTakesAFileOrAnEmptyDirectoryOnly) {
  WriteText(dir() / "file", "");
  ASSERT_TRUE(MakeDirectory(dir() / "empty", Mode::kPrivateDirectory));
  ASSERT_TRUE(MakeDirectory(dir() / "full", Mode::kPrivateDirectory));
  WriteText(dir() / "full" / "inside", "");
  EXPECT_TRUE(Remove(dir() / "file"));
  EXPECT_TRUE(Remove(dir() / "empty"));
  // A directory with something in it must be refused; removing a whole tree is left to RemoveAll.
  auto full = Remove(dir() / "full");
  ASSERT_FALSE(full);
  ExpectError(full.error(), "remove", dir() / "full", Error::Kind::kOther);
  auto missing = Remove(dir() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FsTest, RemoveAllRemovesATreeAndNeverFollowsLinks) {
  const auto outside = dir() / "outside";
  ASSERT_TRUE(MakeDirectories(outside / "kept", Mode::kPrivateDirectory));
  WriteText(outside / "kept" / "precious", "data");
  const auto tree = dir() / "tree";
  ASSERT_TRUE(MakeDirectories(tree / "a" / "b", Mode::kReleaseDirectory));
  WriteText(tree / "a" / "b" / "file", "x");
  WriteText(tree / "top", "y");
  // A link to a directory sits deep in the tree and a link to a file at its top, so both kinds are
  // met at different depths. If either were followed, "precious" would be lost and the last check
  // would show it.
  MAKE_LINK_OR_SKIP(std::filesystem::create_directory_symlink(outside, tree / "a" / "link-to-outside", link_error));
  MAKE_LINK_OR_SKIP(std::filesystem::create_symlink(outside / "kept" / "precious", tree / "link-to-file", link_error));
  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadText(outside / "kept" / "precious"), "data");
}

TEST_F(FsTest, RemoveAllOnALinkRemovesOnlyTheLink) {
  const auto outside = dir() / "outside";
  ASSERT_TRUE(MakeDirectory(outside, Mode::kPrivateDirectory));
  WriteText(outside / "precious", "data");
  MAKE_LINK_OR_SKIP(std::filesystem::create_directory_symlink(outside, dir() / "link", link_error));
  ASSERT_TRUE(RemoveAll(dir() / "link"));
  // Exists does not follow links, so this proves that the link is gone, whatever became of its
  // target.
  EXPECT_FALSE(Exists(dir() / "link"));
  EXPECT_EQ(ReadText(outside / "precious"), "data");
}

TEST_F(FsTest, RemoveAllOfAMissingPathOrAFileSucceeds) {
  EXPECT_TRUE(RemoveAll(dir() / "missing"));
  // Here the parent is missing as well. Both calls succeed because the wanted state, nothing at
  // that path, already holds.
  EXPECT_TRUE(RemoveAll(dir() / "missing" / "below"));
  WriteText(dir() / "file", "");
  EXPECT_TRUE(RemoveAll(dir() / "file"));
  EXPECT_FALSE(Exists(dir() / "file"));
}

TEST_F(FsTest, RenameMovesWithinTheVolume) {
  WriteText(dir() / "from", "moved");
  ASSERT_TRUE(Rename(dir() / "from", dir() / "to"));
  EXPECT_FALSE(Exists(dir() / "from"));
  EXPECT_EQ(ReadText(dir() / "to"), "moved");
  // The source is gone after the first move while the target exists, so the not-found error can
  // only be about the source.
  auto missing = Rename(dir() / "from", dir() / "to");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST_F(FsTest, ReplaceSwapsTheTargetWholeAndLeavesNoSource) {
  WriteText(dir() / "active.json", "old");
  WriteText(dir() / ".record-1", "new");
  ASSERT_TRUE(Replace(dir() / ".record-1", dir() / "active.json"));
  EXPECT_EQ(ReadText(dir() / "active.json"), "new");
  EXPECT_FALSE(Exists(dir() / ".record-1"));
  // Also into a target that does not exist yet.
  WriteText(dir() / ".record-2", "first");
  ASSERT_TRUE(Replace(dir() / ".record-2", dir() / "seen.json"));
  EXPECT_EQ(ReadText(dir() / "seen.json"), "first");
}

TEST_F(FsTest, ReplaceWithANulInAPathMovesNothingAndTheFirstPathsErrorWins) {
  WriteText(dir() / "source", "new");
  WriteText(dir() / "target", "old");
  const std::string source = PathText(dir() / "source");
  const std::string target = PathText(dir() / "target");
  // The NUL is added as a string of length one, because a "\0" literal would be read as an empty C
  // string and add nothing. The part before the NUL names a real file: if the path were cut there
  // on its way to the OS, Replace would move "source" over "target".
  const std::string bad_source = source + std::string(1, '\0') + "x";
  const std::string bad_target = target + std::string(1, '\0') + "x";

  // Both paths are bad here and the error must name the source. In the second call only the target
  // is bad, so the error names that one.
  auto first_bad = Replace(PathFromText(bad_source), PathFromText(bad_target));
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error().message(), "rename " + bad_source + ": Invalid argument");
  auto second_bad = Replace(PathFromText(source), PathFromText(bad_target));
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().message(), "rename " + bad_target + ": Invalid argument");
  EXPECT_EQ(ReadText(dir() / "source"), "new");
  EXPECT_EQ(ReadText(dir() / "target"), "old");
}

TEST_F(FsTest, ReplaceOfAMissingSourceLeavesTheTarget) {
  WriteText(dir() / "target", "old");
  // The old target must survive a failed call, so it may not be removed before the source is known
  // to exist.
  auto missing = Replace(dir() / "missing", dir() / "target");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(ReadText(dir() / "target"), "old");
}

TEST_F(FsTest, AvailableBytesWorksOnAnExistingPathOnly) {
  auto available = AvailableBytes(dir());
  ASSERT_TRUE(available) << available.error().message();
  EXPECT_GT(*available, 0u);
  auto missing = AvailableBytes(dir() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

// More files than wait at once for the threads of kEachFile, so handing
// over also waits for room.
constexpr int kBatchFiles = 300;

// Writes `count` files into `directory` and hands each to `sync`.
void HandOver(BatchSync& sync, const std::filesystem::path& directory, int count) {
  // The parent of `directory` must exist, as only one level is made. As in WriteText, a failed
  // ASSERT ends just this helper.
  std::filesystem::create_directory(directory);
  for (int i = 0; i < count; ++i) {
    // Each file holds its own name as its content, so a later read can tell whether the right
    // bytes ended up in the right file.
    const std::string name = std::to_string(i);
    auto file = File::CreateExclusive(directory / name, Mode::kReleaseFile);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->Write(Bytes(name)));
    // The move hands the open file over to `sync`, which from then on has to close it; this loop
    // never does.
    ASSERT_TRUE(sync.Written(std::move(*file)));
  }
}

// Each method the OS allows (Windows cannot flush a volume); after Finish,
// and after a batch abandoned before it, every file is closed: on Windows a
// directory holding an open file cannot be removed.
TEST_F(FsTest, BatchSyncClosesEveryHandedFileByFinishOrWhenAbandoned) {
  using Method = BatchSync::Method;
  for (const Method method : {Method::kEachFile, Method::kVolume}) {
    if (method == Method::kVolume && !os::CanSyncVolume()) continue;
    SCOPED_TRACE(method == Method::kVolume ? "volume" : "each file");
    const auto finished = dir() / "finished";
    {
      // The inner block ends the life of `sync` before the directory is removed, so its destructor
      // has run by then.
      BatchSync sync(dir(), method);
      HandOver(sync, finished, kBatchFiles);
      EXPECT_TRUE(sync.Finish());
    }
    // A sample is enough: steps of 37 read nine files, from 0 to 296.
    for (int i = 0; i < kBatchFiles; i += 37) EXPECT_EQ(ReadText(finished / std::to_string(i)), std::to_string(i));
    EXPECT_TRUE(RemoveAll(finished));
    const auto abandoned = dir() / "abandoned";
    {
      // Finish is left out on purpose, so closing the files falls to the destructor alone.
      BatchSync sync(dir(), method);
      HandOver(sync, abandoned, kBatchFiles);
    }
    EXPECT_TRUE(RemoveAll(abandoned));
    EXPECT_FALSE(Exists(abandoned));
  }
  if (os::CanSyncVolume()) {
    // The constructor has no result to return, so a directory that does not exist has to show up
    // as a failure of Finish, even though no file was handed over.
    EXPECT_FALSE(BatchSync(dir() / "missing", Method::kVolume).Finish());
  }
}

}  // namespace
}  // namespace updater::platform
