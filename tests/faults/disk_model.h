#ifndef UPDATER_TESTS_FAULTS_DISK_MODEL_H_
#define UPDATER_TESTS_FAULTS_DISK_MODEL_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/fault_injection.h"

namespace updater::testing {

// What a disk keeps through a power cut, replayed from the journal of the
// steps a process took (fault_injection.h), after LevelDB's fault-injection
// env but for names too. Every file holds its bytes twice: as the process
// sees them and as of its last flush; every directory its names twice: as the
// process sees them and as of its last flush. A cut keeps only what was
// flushed: bytes written since a file's last flush are lost, and so is every
// name created, renamed or removed in a directory since that directory's
// last flush (a removed name comes back). A volume flush flushes everything.
// This is the weakest disk POSIX allows; real file systems often keep more.
class DiskModel {
 public:
  // The tree under `root` as it is now, all of it taken as flushed.
  explicit DiskModel(const std::filesystem::path& root);

  // Takes one step. A step the model cannot follow (outside the root, on a
  // missing file, creating a name in use) gives a message and changes nothing.
  [[nodiscard]] std::optional<std::string> Apply(const platform::fault::JournalEntry& entry);

  // Counts the steps that changed what a cut keeps: two equal values mean
  // a cut would leave the same disk.
  std::uint64_t flushes() const { return flushes_; }

  // Writes what a cut now leaves of the root into `target` (which must not exist).
  void WriteSurvivors(const std::filesystem::path& target) const;

  // The file at `path` as the process sees it, or after a cut now.
  std::optional<std::string> Content(const std::filesystem::path& path) const;
  std::optional<std::string> SurvivingContent(const std::filesystem::path& path) const;

  // Whether the file the process sees at `path` has no bytes a cut would lose.
  bool Flushed(const std::filesystem::path& path) const;

  // Whether a cut now would leave `path` and everything below it exactly as
  // the process sees it: the names that lead to it, its names and bytes,
  // leaving out the entries below it whose names start with `except`
  // (nothing when empty).
  bool Survives(const std::filesystem::path& path, const std::string& except = {}) const;

 private:
  struct Node {
    bool directory = false;
    std::string data, flushed_data;                   // a file's bytes
    std::map<std::string, int> names, flushed_names;  // a directory's entries
  };
  enum class View { kSeen, kFlushed };

  int Lookup(const std::filesystem::path& path, View view) const;
  // The directory that holds `path` as the process sees it, and the last name.
  std::optional<std::pair<int, std::string>> Parent(const std::filesystem::path& path) const;
  int NewNode(bool directory);
  bool SubtreeSurvives(int node, const std::string& except) const;
  void Write(int node, const std::filesystem::path& target) const;

  std::filesystem::path root_;
  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::uint64_t flushes_ = 0;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_FAULTS_DISK_MODEL_H_
