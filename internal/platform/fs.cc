// The calls of fs.h, the same on every OS: composed of the twin's steps
// (os.h), those that change the disk asking the fault plan before each.
#include "internal/platform/fs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/fault_injection.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"

namespace updater::platform {

namespace {

// Draws for MakeUniqueDirectory before it gives up; with 2^32 names a clash
// run this long means something else is wrong.
constexpr int kUniqueNameAttempts = 10000;

Status MakeOneDirectory(const std::filesystem::path& path, Mode mode, bool* taken) {
  *taken = false;
  if (auto failed = fault::Failure(fault::Kind::kMakeDirectory, "mkdir", path)) return Fail(*failed);
  if (auto made = os::MakeDirectory(path, mode, taken); !made) return made;
  fault::Record(fault::Step::kMakeDirectory, path);
  return {};
}

void Note(std::optional<Error>& first, Error error) {
  if (!first) first = std::move(error);
}

void RemoveContents(const os::Directory& directory, std::optional<Error>& first);

// Empties and removes the directory `name` of `parent`.
void RemoveDirectoryTree(const os::Directory* parent, const std::filesystem::path& name, std::optional<Error>& first) {
  auto directory = os::OpenDirectory(parent, name);
  if (!directory) return Note(first, directory.error());
  if (!*directory) return;  // gone meanwhile
  RemoveContents(**directory, first);
  if (auto ok = os::RemoveEmptyDirectory(parent, name); !ok) return Note(first, ok.error());
  fault::Record(fault::Step::kRemove, parent == nullptr ? name : parent->path / name);
}

// Removes everything inside `directory`, keeping the first error and going
// on with the rest. All names are read before any is removed, so removal
// cannot disturb the listing.
void RemoveContents(const os::Directory& directory, std::optional<Error>& first) {
  os::Names listing = os::ListNames(directory);
  if (listing.error) Note(first, *listing.error);
  for (const std::string& text : listing.names) {
    const std::filesystem::path name = PathFromText(text);
    if (auto failed = fault::Failure(fault::Kind::kRemove, "unlink", directory.path / name)) {
      Note(first, *failed);
      continue;
    }
    auto removed = os::RemoveUnlessDirectory(&directory, name);
    if (!removed) {
      Note(first, removed.error());
    } else if (*removed == os::Removal::kDirectory) {
      RemoveDirectoryTree(&directory, name, first);
    } else {
      fault::Record(fault::Step::kRemove, directory.path / name);
    }
  }
}

}  // namespace

std::expected<FileInfo, Error> Stat(const std::filesystem::path& path, FollowLinks follow) {
  return os::Stat(path, follow);
}

bool Exists(const std::filesystem::path& path) { return Stat(path, FollowLinks::kNo).has_value(); }

Listing ListDirectory(const std::filesystem::path& path) {
  Listing listing = os::ListDirectory(path);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned: the byte order of the UTF-8 names, as on every OS.
  std::ranges::sort(listing.entries, {}, &DirEntry::name);
  return listing;
}

Status MakeDirectory(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("mkdir", path); !ok) return ok;
  bool taken = false;
  return MakeOneDirectory(path, mode, &taken);
}

Status MakeDirectories(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("mkdir", path); !ok) return ok;
  // "a/b/" names the same directory as "a/b".
  std::filesystem::path target = path;
  while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  if (auto info = Stat(target, FollowLinks::kYes); info) {
    if (info->type == FileType::kDirectory) return {};
    return Fail(os::NotADirectory("mkdir", target));
  }
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty() && parent != target) {
    if (auto ok = MakeDirectories(parent, mode); !ok) return ok;
  }
  bool taken = false;
  auto made = MakeOneDirectory(target, mode, &taken);
  // Made by someone else meanwhile: as good as made here.
  if (!made && taken) {
    if (auto info = Stat(target, FollowLinks::kYes); info && info->type == FileType::kDirectory) return {};
  }
  return made;
}

std::expected<std::filesystem::path, Error> MakeUniqueDirectory(const std::filesystem::path& parent,
                                                                std::string_view prefix, Mode mode) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    const std::filesystem::path candidate = parent / PathFromText(std::string(prefix) + std::to_string(RandomUint32()));
    if (auto ok = os::CheckPath("mkdir", candidate); !ok) return Fail(ok.error());
    bool taken = false;
    auto made = MakeOneDirectory(candidate, mode, &taken);
    if (made) return candidate;
    if (!taken) return Fail(made.error());
    last = made.error();
  }
  return Fail(*last);
}

Status Remove(const std::filesystem::path& path) {
  if (auto ok = os::CheckPath("remove", path); !ok) return ok;
  if (auto failed = fault::Failure(fault::Kind::kRemove, "remove", path)) return Fail(*failed);
  if (auto removed = os::Remove(path); !removed) return removed;
  fault::Record(fault::Step::kRemove, path);
  return {};
}

// A file or a link goes in one step and a link's target is never touched; a
// directory is emptied entry by entry, relative to the open directory.
Status RemoveAll(const std::filesystem::path& path) {
  if (auto ok = os::CheckPath("remove", path); !ok) return ok;
  if (auto failed = fault::Failure(fault::Kind::kRemove, "remove", path)) return Fail(*failed);
  auto removed = os::RemoveUnlessDirectory(nullptr, path);
  if (!removed) return Fail(removed.error());
  if (*removed == os::Removal::kRemoved) {
    fault::Record(fault::Step::kRemove, path);
    return {};
  }
  std::optional<Error> first;
  RemoveDirectoryTree(nullptr, path, first);
  if (first) return Fail(*first);
  return {};
}

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = os::CheckPath("rename", from); !ok) return ok;
  if (auto ok = os::CheckPath("rename", to); !ok) return ok;
  if (auto failed = fault::Failure(fault::Kind::kRename, "rename", from, to)) return Fail(*failed);
  if (auto moved = os::Rename(from, to, os::Durable::kNo); !moved) return moved;
  fault::Record(fault::Step::kRename, from, to);
  return {};
}

// The move is atomic for readers; the directory step makes the new name
// durable, so after a crash the target holds the old or the new file.
Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = os::CheckPath("rename", from); !ok) return ok;
  if (auto ok = os::CheckPath("rename", to); !ok) return ok;
  if (auto failed = fault::Failure(fault::Kind::kRename, "rename", from, to)) return Fail(*failed);
  if (auto ok = os::Rename(from, to, os::Durable::kYes); !ok) return ok;
  fault::Record(fault::Step::kRename, from, to);
  if (auto failed = fault::Failure(fault::Kind::kDirectorySync, "sync", to.parent_path())) return Fail(*failed);
  if (auto ok = os::SyncDirectoryOf(to); !ok) return ok;
  fault::Record(fault::Step::kSyncDirectory, to.parent_path());
  return {};
}

std::expected<std::filesystem::path, Error> ResolvePath(const std::filesystem::path& path) {
  return os::ResolvePath(path);
}

std::expected<std::string, Error> NativePathText(std::string_view op, const std::filesystem::path& path) {
  return os::NativePathText(op, path);
}

std::expected<std::uint64_t, Error> AvailableBytes(const std::filesystem::path& path) {
  return os::AvailableBytes(path);
}

}  // namespace updater::platform
