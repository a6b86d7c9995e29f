#ifndef UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_
#define UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_

// Failures on request, for a test build only (UPDATER_FAULT_INJECTION): the
// OS-neutral part of the platform layer (file.cc, fs.cc) asks before each step
// that changes the disk whether that step should fail instead, so a test can
// show what a failed write, flush, rename, directory sync, mkdir or removal at
// any point of a prepare or a launch leaves behind, whichever twin runs below.
// The same build keeps, while a test asks for it, a journal of the steps that
// did change the disk, in the order they were taken, so the test can check
// that every change was flushed before anything relied on it. In every other
// build the answer is a constant "no" and the journal a call that does
// nothing, both folded away by the compiler: the product has no such path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace updater::platform::fault {

// The calls that can be made to fail.
enum class Kind {
  kCreate,         // opening a file with creation
  kWrite,          // one write(2) of File::Write
  kSync,           // flushing a file, or a whole volume, to stable storage
  kRename,         // the rename of Rename and Replace
  kDirectorySync,  // the directory flush that makes a Replace durable
  kMakeDirectory,  // one mkdir(2)
  kRemove,         // Remove, RemoveAll, and each entry RemoveAll takes away
};
inline constexpr Kind kKinds[] = {Kind::kCreate,        Kind::kWrite,         Kind::kSync,  Kind::kRename,
                                  Kind::kDirectorySync, Kind::kMakeDirectory, Kind::kRemove};

// The steps the journal records, each once it succeeded.
enum class Step {
  kCreate,          // File::CreateExclusive: a new, empty file
  kCreateTruncate,  // File::CreateTruncate: a new file, or an existing one emptied
  kOpenOrCreate,    // File::OpenOrCreate: a new, empty file, or an existing one as it is
  kWrite,           // bytes appended to a file
  kTruncate,        // a file cut to `length` bytes, the next write going on from there
  kSync,            // one file's data and metadata flushed
  kSyncVolume,      // everything on the volume flushed (BatchSync::Finish)
  kMakeDirectory,   // a new, empty directory
  kRemove,          // a file or an empty directory removed (nothing if it was missing)
  kRename,          // `path` moved onto `other`, replacing it
  kSyncDirectory,   // the names in directory `path` flushed
};

struct JournalEntry {
  Step step = Step::kWrite;
  std::filesystem::path path;
  std::filesystem::path other;  // the rename's target
  std::string data;             // the bytes a write appended
  std::int64_t length = 0;      // the length a truncation left
};

#ifdef UPDATER_FAULT_INJECTION

// The error this call of `kind` fails with ("op path: OS text", `other`
// added after `path` when not empty), or nothing when it goes ahead.
std::optional<Error> Failure(Kind kind, std::string_view op, const std::filesystem::path& path,
                             const std::filesystem::path& other = {});

struct Plan {
  Kind kind = Kind::kWrite;
  int nth = 1;          // the call of `kind` that fails, counted from 1 after Arm
  int error = 0;        // the errno it fails with
  bool sticky = false;  // every later call of `kind` fails as well (a full or dead disk)
};

// Counts calls from zero again and fails them as `plan` says.
void Arm(const Plan& plan);
// No call fails any more.
void Disarm();
// Whether a call failed since the last Arm.
bool Struck();
// Calls of `kind` since the last Arm.
int Calls(Kind kind);

// Adds a step that succeeded to the journal, while one is kept. Any thread.
void Record(Step step, const std::filesystem::path& path, const std::filesystem::path& other = {},
            std::span<const std::byte> data = {}, std::int64_t length = 0);
// Starts an empty journal.
void StartJournal();
// Ends the journal and gives its steps in the order they were taken.
std::vector<JournalEntry> StopJournal();

#else

inline std::optional<Error> Failure(Kind, std::string_view, const std::filesystem::path&,
                                    const std::filesystem::path& = {}) {
  return std::nullopt;
}

inline void Record(Step, const std::filesystem::path&, const std::filesystem::path& = {},
                   std::span<const std::byte> = {}, std::int64_t = 0) {}

#endif

}  // namespace updater::platform::fault

#endif  // UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_
