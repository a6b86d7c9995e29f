/*
 * Audits what lies on disk under an installation root and reports each broken promise as a line of
 * text. BrokenPromises leads: it hands the signed bytes of the active record to CheckRelease,
 * which finds the version directory through an Updater given the same root, platform and keys,
 * then goes on to the small records, the downloads and the launch receipts. The problems gather in
 * one vector passed down by reference, so a broken part does not hide the next. The fingerprint
 * functions stand apart: take one before and one after a step, then compare them.
 */
#include "tests/support/installation_check.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "internal/releases/decode.h"
#include "internal/releases/envelope.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/extract.h"
#include "internal/updater/updater.h"
#include "tests/support/files.h"

namespace updater::testing {
namespace {

namespace fs = std::filesystem;

// Empty when `path` holds one whole T.
template <typename T>
std::string RecordProblem(const fs::path& path) {
  // The decoded value is thrown away; what counts is whether the file decodes as a T.
  T value;
  if (auto read = readJSON(path, value); !read) return path.string() + ": " + read.error().message();
  return {};
}

// The regular files below `dir`, by path relative to it.
std::set<std::string> FilesBelow(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  // Given an error code, the iterator of a missing directory is at its end at once, so the result
  // is an empty set and not an exception.
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::end(it); it.increment(error)) {
    if (it->is_regular_file()) names.insert(fs::relative(it->path(), dir).string());
  }
  return names;
}

// Problems of the version directory that `signed_bytes` names, prefixed by `what`.
void CheckRelease(const InstallationPromises& promises, const Updater& updater, const std::string& what,
                  const std::string& signed_bytes, std::vector<std::string>& broken) {
  auto manifest = releases::Verify(signed_bytes, promises.keys);
  if (!manifest) {
    broken.push_back(what + " does not verify: " + manifest.error().message());
    return;
  }
  if (manifest->Platform != promises.platform) broken.push_back(what + " is for " + manifest->Platform);
  // The directory comes from the verified manifest, so bytes that fail verification never lead to
  // a lookup on disk.
  const fs::path directory = updater.Store().directory(*manifest);
  const std::string where = what + " " + directory.filename().string();
  // A release without a valid entrypoint is reported once; its files are then not compared one by
  // one.
  if (auto valid = validateEntrypoint(directory, *manifest); !valid) {
    broken.push_back(where + ": " + valid.error().message());
    return;
  }
  const fs::path release = promises.release_files(manifest->Sequence);
  const std::set<std::string> expected = FilesBelow(release);
  // Two passes are needed: this one compares each packed file with its installed copy, the last
  // one looks for installed files that were not packed.
  for (const std::string& name : expected) {
    if (ReadFile(directory / name) != ReadFile(release / name)) broken.push_back(where + ": " + name + " differs");
  }
  if (ReadFile(directory / kReleaseManifestFile) != signed_bytes) {
    broken.push_back(where + ": " + kReleaseManifestFile + " differs from the signed bytes");
  }
  for (const std::string& name : FilesBelow(directory)) {
    if (!expected.contains(name) && name != kReleaseManifestFile && !name.starts_with(kRunMarkerPrefix)) {
      broken.push_back(where + ": unexpected file " + name);
    }
  }
}

// Problems of what `downloads` keeps: at most one part of an archive and
// one of ranges of it, and a record that counts bytes names one that holds
// at least those and no more than its size.
void CheckParts(const fs::path& downloads, std::vector<std::string>& broken) {
  const struct {
    std::string_view suffix, record;
  } kKinds[] = {{kPartSuffix, kPartRecordFile}, {kRangesSuffix, kRangesRecordFile}};
  std::error_code error;
  std::map<std::string_view, std::vector<fs::path>> found;
  for (const auto& entry : fs::directory_iterator(downloads, error)) {
    const std::string name = entry.path().filename().string();
    // Names with the temporary record prefix are accepted but not counted as data of either kind.
    bool known = name.starts_with(kRecordTempPrefix);
    for (const auto& kind : kKinds) {
      // The key is the kind's own suffix, not a view into `name`, which is gone after this pass of
      // the loop.
      if (name.ends_with(kind.suffix)) found[kind.suffix].push_back(entry.path());
      known = known || name.ends_with(kind.suffix) || name == kind.record;
    }
    if (!known) broken.push_back("unexpected entry in downloads: " + name);
  }
  for (const auto& kind : kKinds) {
    const std::vector<fs::path>& data = found[kind.suffix];
    if (data.size() > 1) broken.push_back(std::to_string(data.size()) + " " + std::string(kind.suffix) + " kept");
    if (!fs::exists(downloads / kind.record)) continue;
    PartRecord kept;
    if (auto read = readJSON(downloads / kind.record, kept); !read) {
      broken.push_back(std::string(kind.record) + ": " + read.error().message());
      continue;
    }
    // A record that counts no bytes claims nothing, so its data file may be absent.
    if (kept.Length == 0) continue;
    const std::string counts = std::string(kind.record) + " counts " + std::to_string(kept.Length) + " bytes";
    // A part is named by its archive, as the record of an archive's part is; ranges by the archive they come from.
    const bool named = data.size() == 1 && (kind.suffix != kPartSuffix ||
                                            data[0].filename().string() == kept.SHA256 + std::string(kind.suffix));
    // With Length 100 and Size 500, a file of 80 bytes is too short for the count, one of 120
    // passes, since data may run ahead of the record, and one of 501 has grown too far. The size
    // is used only when `named` holds and `error` is clear.
    const auto size = named ? fs::file_size(data[0], error) : 0;
    if (!named || error) {
      broken.push_back(counts + " of a missing file");
    } else if (static_cast<std::int64_t>(size) < kept.Length) {
      broken.push_back(counts + " of a file of " + std::to_string(size));
    }
    if (kept.Length > kept.Size || (named && !error && static_cast<std::int64_t>(size) > kept.Size)) {
      broken.push_back(std::string(kind.record) + ": grew past its size of " + std::to_string(kept.Size));
    }
  }
}

// Sums up one entry as text to be compared, not parsed: a regular file of mode 0644 and 5 bytes
// begins "33188 5 ", followed by its inode and modification time. The inode tells a file replaced
// by an identical copy from one left alone. lstat describes a symbolic link itself, not its
// target.
std::string Describe(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "gone";
  // A directory's own times change with its entries, which are compared one by one.
  if (S_ISDIR(st.st_mode)) return std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::vector<std::string> BrokenPromises(const InstallationPromises& promises) {
  std::vector<std::string> broken;
  // Serves just to work out version directories; no update is run.
  Updater updater;
  updater.Root = promises.root;
  updater.Platform = promises.platform;
  updater.Keys = promises.keys;

  const fs::path active_path = promises.root / kActiveFile;
  if (fs::exists(active_path)) {
    record active;
    if (auto read = readJSON(active_path, active); !read) {
      broken.push_back("active.json: " + read.error().message());
    } else {
      CheckRelease(promises, updater, "active release", active.Signed.data, broken);
      if (!active.Previous.data.empty()) {
        CheckRelease(promises, updater, "previous release", active.Previous.data, broken);
      }
    }
  }
  // Both files hold the same record type, and either may be absent.
  for (const char* name : {kSeenFile, kFailedFile}) {
    if (fs::exists(promises.root / name)) {
      if (auto problem = RecordProblem<seenRecord>(promises.root / name); !problem.empty()) broken.push_back(problem);
    }
  }
  std::error_code error;
  // Other entries of the root are left alone; only a name ending in .json that is none of the
  // three known records counts as a stray.
  for (const auto& entry : fs::directory_iterator(promises.root, error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".json") && name != kActiveFile && name != kSeenFile && name != kFailedFile) {
      broken.push_back("unexpected record " + name);
    }
  }
  CheckParts(promises.root / kDownloadsDirectory, broken);
  // A missing runs directory, or an entry in it that is not a directory, yields no entries and
  // hence no problem.
  for (const auto& launch : fs::directory_iterator(promises.root / kRunsDirectory, error)) {
    for (const auto& file : fs::directory_iterator(launch.path(), error)) {
      if (file.path().filename() != kReceiptFile) continue;
      if (auto problem = RecordProblem<LaunchReceipt>(file.path()); !problem.empty()) broken.push_back(problem);
    }
  }
  return broken;
}

std::string StatusFileProblem(const fs::path& path) {
  if (!fs::exists(path)) return {};
  // Either record type will do. When both fail, the message is that of the attempt to read a
  // Result.
  if (RecordProblem<Progress>(path).empty()) return {};
  return RecordProblem<Result>(path);
}

Fingerprint TakeFingerprint(const fs::path& dir, const std::vector<fs::path>& skip) {
  Fingerprint fingerprint;
  std::error_code error;
  auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::end(it); it.increment(error)) {
    bool skipped = false;
    // Paths are compared as spelled, so `skip` must be built from the same `dir` as the walk; a
    // relative and an absolute form of one place do not match.
    for (const fs::path& s : skip) skipped = skipped || it->path() == s;
    if (skipped) {
      // Keeps the walk out of a skipped directory, so what lies below it is left out too.
      it.disable_recursion_pending();
      continue;
    }
    fingerprint[it->path().string()] = Describe(it->path());
  }
  return fingerprint;
}

std::string FingerprintChanges(const Fingerprint& before, const Fingerprint& after) {
  std::string changes;
  // This pass finds removed and changed entries, the next one created ones. A renamed file
  // therefore shows up twice, as removed and as created.
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      changes += "removed " + path + "\n";
    } else if (now->second != was) {
      changes += "changed " + path + "\n";
    }
  }
  for (const auto& [path, is] : after) {
    if (!before.contains(path)) changes += "created " + path + "\n";
  }
  return changes;
}

}  // namespace updater::testing
