#ifndef UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_
#define UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_

// Failures on request, for a test build only (UPDATER_FAULT_INJECTION): the
// OS-neutral part of the platform layer (file.cc, fs.cc) asks before each step
// that changes the disk whether that step should fail instead, so a test can
// show what a failed write, flush, rename, directory sync, mkdir or removal at
// any point of a prepare or a launch leaves behind, whichever twin runs below.
// In every other build the answer is a constant "no" that the compiler folds
// away: the product has no such path.

#include <filesystem>
#include <optional>
#include <string_view>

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
inline constexpr Kind kKinds[] = {Kind::kCreate, Kind::kWrite,         Kind::kSync,  Kind::kRename,
                                  Kind::kDirectorySync, Kind::kMakeDirectory, Kind::kRemove};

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

#else

inline std::optional<Error> Failure(Kind, std::string_view, const std::filesystem::path&,
                                   const std::filesystem::path& = {}) {
  return std::nullopt;
}

#endif

}  // namespace updater::platform::fault

#endif  // UPDATER_INTERNAL_PLATFORM_FAULT_INJECTION_H_
