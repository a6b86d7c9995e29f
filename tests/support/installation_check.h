#ifndef UPDATER_TESTS_SUPPORT_INSTALLATION_CHECK_H_
#define UPDATER_TESTS_SUPPORT_INSTALLATION_CHECK_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/releases/keys.h"

namespace updater::testing {

// What must hold under an installation root whatever crashed or failed, for
// the tests that kill the updater or fail its disk calls.
struct InstallationPromises {
  std::filesystem::path root;
  releases::Keys keys;
  std::string platform;
  // The files of a published release as they were packed, to compare the
  // installed copies with.
  std::function<std::filesystem::path(std::uint64_t sequence)> release_files;
};

// The promises that do not hold, one line each; empty when all do:
// - active.json is absent, or it decodes, verifies, is for the platform and
//   names a complete version directory: the release's files byte for byte,
//   release.manifest holding the signed bytes, and nothing else but run
//   markers; the same for its previous release when it names one;
// - every record file (active.json, seen.json, failed.json, the receipts of
//   launches under runs, the record of a kept download part) decodes whole:
//   none is empty or cut short;
// - at most one part of a download is kept, and the bytes its record counts
//   are there, within the archive's size.
std::vector<std::string> BrokenPromises(const InstallationPromises& promises);

// The problem with a status file, or empty when it is absent or holds one
// whole progress or result record.
std::string StatusFileProblem(const std::filesystem::path& path);

// Every entry under `dir` but those in or below `skip`, with its type, size,
// mode, inode and modification time: two equal fingerprints mean nothing
// there was created, removed or written.
using Fingerprint = std::map<std::string, std::string>;
Fingerprint TakeFingerprint(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& skip);

// The entries that differ between two fingerprints, for a failure message.
std::string FingerprintChanges(const Fingerprint& before, const Fingerprint& after);

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_INSTALLATION_CHECK_H_
