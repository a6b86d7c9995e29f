/*
 * Replays a journal of file operations on a tree in memory, to tell what would be left if
 * everything not flushed were lost. Nodes sit in one vector and refer to each other by index, each
 * with a seen state and a flushed one. The constructor loads a directory as fully flushed; Apply
 * then takes the journal's entries in the order they happened. File data and directory names are
 * flushed separately, so a file survives only when its own data and the names leading to it were
 * both flushed. The queries find nodes through Lookup, and WriteSurvivors writes the flushed state
 * to disk.
 */
#include "tests/faults/disk_model.h"

#include <fstream>
#include <utility>

#include "tests/support/files.h"

namespace updater::testing {

namespace fs = std::filesystem;
using platform::fault::JournalEntry;
using platform::fault::Step;

namespace {

// The names from `root` down to `path`; nothing when `path` is not below
// `root`, an empty list for `root` itself.
std::optional<std::vector<std::string>> Elements(const fs::path& root, const fs::path& path) {
  // Works on the text of the paths alone, so entries that no longer exist on disk can be resolved.
  // With root /t, /t/a/f gives "a" and "f", /t gives "." and so an empty list, and /u gives "../u"
  // and so nothing.
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty()) return std::nullopt;
  std::vector<std::string> elements;
  for (const fs::path& element : relative) {
    if (element == "..") return std::nullopt;
    if (element != "." && !element.empty()) elements.push_back(element.string());
  }
  return elements;
}

}  // namespace

DiskModel::DiskModel(const fs::path& root) : root_(root) {
  // The first node gets index 0, which Lookup and WriteSurvivors take as the root.
  NewNode(true);
  std::vector<std::pair<fs::path, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    auto [directory, node] = pending.back();
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(directory)) {
      const bool is_directory = entry.is_directory();
      const int child = NewNode(is_directory);
      nodes_[static_cast<std::size_t>(node)].names[entry.path().filename().string()] = child;
      if (is_directory) {
        pending.emplace_back(entry.path(), child);
      } else {
        nodes_[static_cast<std::size_t>(child)].data = ReadFile(entry.path());
      }
    }
  }
  // What was there before the journal began counts as being on stable storage.
  for (Node& n : nodes_) {
    n.flushed_data = n.data;
    n.flushed_names = n.names;
  }
}

// Nodes are never erased, so an index stays valid for the model's life. A reference into nodes_
// does not: the push_back may move them all.
int DiskModel::NewNode(bool directory) {
  Node node;
  node.directory = directory;
  nodes_.push_back(std::move(node));
  return static_cast<int>(nodes_.size()) - 1;
}

// Gives -1 for a path outside the root, a missing name or a path that leads through a file. The
// flushed view follows flushed names at every level, so one unflushed parent entry hides all below
// it.
int DiskModel::Lookup(const fs::path& path, View view) const {
  const auto elements = Elements(root_, path);
  if (!elements) return -1;
  int node = 0;
  for (const std::string& name : *elements) {
    const Node& n = nodes_[static_cast<std::size_t>(node)];
    const auto& names = view == View::kSeen ? n.names : n.flushed_names;
    const auto found = names.find(name);
    if (!n.directory || found == names.end()) return -1;
    node = found->second;
  }
  return node;
}

// The last name itself need not exist, which lets creates and rename targets use this too. The
// root has no parent here.
std::optional<std::pair<int, std::string>> DiskModel::Parent(const fs::path& path) const {
  const auto elements = Elements(root_, path);
  if (!elements || elements->empty()) return std::nullopt;
  const int parent = Lookup(path.lexically_normal().parent_path(), View::kSeen);
  if (parent < 0 || !nodes_[static_cast<std::size_t>(parent)].directory) return std::nullopt;
  return std::pair{parent, elements->back()};
}

// Returns nothing on success. A returned message means the entry did not fit, and the tree is as
// it was before.
std::optional<std::string> DiskModel::Apply(const JournalEntry& entry) {
  const std::string where = " " + entry.path.string();
  auto node_at = [&](const fs::path& path) { return Lookup(path, View::kSeen); };
  auto at = [&](int node) -> Node& { return nodes_[static_cast<std::size_t>(node)]; };
  switch (entry.step) {
    case Step::kCreate:
    case Step::kCreateTruncate:
    case Step::kOpenOrCreate:
    case Step::kMakeDirectory: {
      const auto parent = Parent(entry.path);
      if (!parent) return "create in a directory the model does not hold:" + where;
      const auto existing = at(parent->first).names.find(parent->second);
      if (existing != at(parent->first).names.end()) {
        if (entry.step == Step::kCreateTruncate && !at(existing->second).directory) {
          // The node stays the same and keeps its flushed data, so until the next flush the old
          // content is what survives.
          at(existing->second).data.clear();
          return std::nullopt;
        }
        if (entry.step == Step::kOpenOrCreate && !at(existing->second).directory) return std::nullopt;
        return "create of a name in use:" + where;
      }
      // Made before the parent is looked up again, since adding a node invalidates references from
      // at().
      const int created = NewNode(entry.step == Step::kMakeDirectory);
      at(parent->first).names[parent->second] = created;
      return std::nullopt;
    }
    case Step::kWrite: {
      const int node = node_at(entry.path);
      if (node < 0 || at(node).directory) return "write to a file the model does not hold:" + where;
      // The model keeps no file offset: every write is taken to go at the end.
      at(node).data += entry.data;
      return std::nullopt;
    }
    case Step::kTruncate: {
      const int node = node_at(entry.path);
      if (node < 0 || at(node).directory) return "truncate of a file the model does not hold:" + where;
      // A length beyond the current end pads the data with zero bytes.
      at(node).data.resize(static_cast<std::size_t>(entry.length));
      return std::nullopt;
    }
    case Step::kSync: {
      const int node = node_at(entry.path);
      if (node < 0 || at(node).directory) return "flush of a file the model does not hold:" + where;
      // Covers the data only. After create, write and flush of a new file, SurvivingContent still
      // finds nothing until its directory is flushed.
      at(node).flushed_data = at(node).data;
      ++flushes_;
      return std::nullopt;
    }
    case Step::kSyncDirectory: {
      const int node = node_at(entry.path);
      if (node < 0 || !at(node).directory) return "flush of a directory the model does not hold:" + where;
      // Covers this directory's own names, not the data of its files nor the names further down.
      at(node).flushed_names = at(node).names;
      ++flushes_;
      return std::nullopt;
    }
    case Step::kSyncVolume:
      for (Node& n : nodes_) {
        n.flushed_data = n.data;
        n.flushed_names = n.names;
      }
      ++flushes_;
      return std::nullopt;
    case Step::kRemove: {
      const auto parent = Parent(entry.path);
      if (!parent) return "remove in a directory the model does not hold:" + where;
      auto& names = at(parent->first).names;
      const auto found = names.find(parent->second);
      if (found == names.end()) return std::nullopt;  // a missing entry counts as removed
      if (at(found->second).directory && !at(found->second).names.empty()) {
        return "remove of a directory that is not empty:" + where;
      }
      // Only the seen name goes. The flushed name still leads to the node, so the file comes back
      // in the surviving state until the directory is flushed.
      names.erase(found);
      return std::nullopt;
    }
    case Step::kRename: {
      const auto from = Parent(entry.path);
      const auto to = Parent(entry.other);
      if (!from || !to) return "rename the model cannot follow:" + where + " " + entry.other.string();
      auto& from_names = at(from->first).names;
      const auto found = from_names.find(from->second);
      if (found == from_names.end()) return "rename of a missing entry:" + where;
      const int moved = found->second;
      // Erased before the new name is set, so renaming an entry to itself keeps it.
      from_names.erase(found);
      // Replaces any entry of that name. After a move to a new name in another directory, flushing
      // only the source directory leaves the file under neither name in the surviving state.
      at(to->first).names[to->second] = moved;
      return std::nullopt;
    }
  }
  return "unknown step:" + where;
}

std::optional<std::string> DiskModel::Content(const fs::path& path) const {
  const int node = Lookup(path, View::kSeen);
  if (node < 0 || nodes_[static_cast<std::size_t>(node)].directory) return std::nullopt;
  return nodes_[static_cast<std::size_t>(node)].data;
}

// A file whose name was flushed but whose data never was gives an empty string, not nothing.
std::optional<std::string> DiskModel::SurvivingContent(const fs::path& path) const {
  const int node = Lookup(path, View::kFlushed);
  if (node < 0 || nodes_[static_cast<std::size_t>(node)].directory) return std::nullopt;
  return nodes_[static_cast<std::size_t>(node)].flushed_data;
}

bool DiskModel::Flushed(const fs::path& path) const {
  const int node = Lookup(path, View::kSeen);
  if (node < 0) return false;
  const Node& n = nodes_[static_cast<std::size_t>(node)];
  // Says nothing about names: a directory always passes, and a file passes even if its own entry
  // would be lost.
  return n.directory || n.data == n.flushed_data;
}

bool DiskModel::SubtreeSurvives(int node, const std::string& except) const {
  const Node& n = nodes_[static_cast<std::size_t>(node)];
  if (!n.directory) return n.data == n.flushed_data;
  auto kept = [&](const std::map<std::string, int>& names) {
    std::map<std::string, int> result;
    for (const auto& [name, child] : names) {
      // The prefix applies to names at every level below the start. Every string starts with an
      // empty prefix, so that case is tested first to leave nothing out.
      if (except.empty() || !name.starts_with(except)) result.emplace(name, child);
    }
    return result;
  };
  const std::map<std::string, int> names = kept(n.names);
  // Compares node indexes as well as names: a file removed and created again under its old name
  // differs until the directory is flushed, even with equal content.
  if (names != kept(n.flushed_names)) return false;
  for (const auto& [name, child] : names) {
    if (!SubtreeSurvives(child, except)) return false;
  }
  return true;
}

bool DiskModel::Survives(const fs::path& path, const std::string& except) const {
  const int node = Lookup(path, View::kSeen);
  // Both views must reach the same node, so a flushed older file under this path does not count.
  // The exception is not applied to the path itself.
  return node >= 0 && Lookup(path, View::kFlushed) == node && SubtreeSurvives(node, except);
}

void DiskModel::Write(int node, const fs::path& target) const {
  const Node& n = nodes_[static_cast<std::size_t>(node)];
  if (!n.directory) {
    std::ofstream(target, std::ios::binary) << n.flushed_data;
    return;
  }
  // Makes one level only, so the parent of the target must already exist.
  fs::create_directory(target);
  for (const auto& [name, child] : n.flushed_names) Write(child, target / name);
}

void DiskModel::WriteSurvivors(const fs::path& target) const { Write(0, target); }

}  // namespace updater::testing
