/*
 * Reads each regular file of a release directory in one pass, taking its SHA-256 and, for large
 * files when chunks are wanted, also cutting it into chunks and pages of chunks. Survey walks the
 * tree and passes every buffer to the file's hash and to its Feeder, which records in the shared
 * LocalChunks where each chunk and page lies. Lookups by digest then answer from those maps, with
 * null for unknown content. A Feeder needs Finish after its last Feed, or the file's tail goes
 * unrecorded.
 */
#include "internal/updater/local_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/path.h"
#include "internal/store/layout.h"

namespace updater {

std::size_t LocalChunks::DigestHash::operator()(const releases::Sha256Digest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // a digest's bytes are as good as any hash's
  return value;
}

// A file of exactly kChunkedAbove bytes gets no Feeder. The Feeder is given the path's index in
// paths_, 2 for the third file, so entries there must keep their positions.
std::optional<LocalChunks::Feeder> LocalChunks::Chunk(const std::filesystem::path& path, std::uint64_t size) {
  if (!chunks_wanted_ || size <= releases::kChunkedAbove) return std::nullopt;
  paths_.push_back(path);
  return Feeder(*this, static_cast<std::uint32_t>(paths_.size() - 1));
}

// Of several files with the same content, the first one added stays.
void LocalChunks::AddWhole(const std::string& digest, const std::filesystem::path& path) {
  wholes_.try_emplace(digest, path);
}

const LocalChunks::Place* LocalChunks::Find(const releases::Sha256Digest& digest) const {
  const auto found = chunks_.find(digest);
  return found == chunks_.end() ? nullptr : &found->second;
}

const std::vector<LocalChunks::Place>* LocalChunks::FindPage(const releases::Sha256Digest& summary) const {
  const auto found = pages_.find(summary);
  return found == pages_.end() ? nullptr : &found->second;
}

const std::filesystem::path* LocalChunks::FindWhole(const std::string& digest) const {
  const auto found = wholes_.find(digest);
  return found == wholes_.end() ? nullptr : &found->second;
}

// A buffer may hold several chunk ends, and a chunk may span several buffers. If the first chunk
// of a 256-byte buffer ends after 100 bytes, the next round sees the remaining 156.
void LocalChunks::Feeder::Feed(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto cut = chunker_.Feed(bytes);
    hash_.Update(bytes.first(cut.length));
    at_ += cut.length;
    bytes = bytes.subspan(cut.length);
    if (cut.ends) EndChunk();
  }
}

void LocalChunks::Feeder::Finish() {
  // When the file ended right on a cut, nothing is left, and no empty chunk may be recorded.
  if (at_ > start_) EndChunk();
  if (!page_.empty()) EndPage();
}

// With start_ at 100 and at_ at 350, the chunk is recorded at offset 100 with size 250. page_ and
// page_places_ grow together, so equal indexes mean the same chunk.
void LocalChunks::Feeder::EndChunk() {
  const releases::ChunkRecord record{.digest = hash_.RawDigest(), .size = static_cast<std::uint32_t>(at_ - start_)};
  const Place place{.file = file_, .offset = start_, .size = record.size};
  chunks_.chunks_.try_emplace(record.digest, place);
  page_.push_back(record);
  page_places_.push_back(place);
  start_ = at_;
  if (releases::EndsPage(record.digest, page_.size())) EndPage();
}

void LocalChunks::Feeder::EndPage() {
  chunks_.pages_.try_emplace(releases::PageSummary(page_), std::move(page_places_));
  // try_emplace leaves the places unmoved when the summary is already known, so both vectors are
  // emptied explicitly for the next page.
  page_.clear();
  page_places_.clear();
}

namespace {

// What the updater writes into a version directory beside the release's files.
bool UpdatersOwn(std::string_view name) { return name == kReleaseManifestFile || name.starts_with(kRunMarkerPrefix); }

Status SurveyDirectory(const std::filesystem::path& directory, const std::string& prefix, LocalChunks& local,
                       std::span<std::byte> buffer, const Context& ctx, std::vector<LocalEntry>& entries) {
  const platform::Listing listing = platform::ListDirectory(directory);
  if (listing.error) return Fail(*listing.error);
  for (const platform::DirEntry& child : listing.entries) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Only at the top level: the same name in a subdirectory is surveyed like any other.
    if (prefix.empty() && UpdatersOwn(child.name)) continue;
    const std::filesystem::path path = directory / platform::PathFromText(child.name);
    LocalEntry entry{.name = prefix + child.name, .path = path};
    if (child.type == platform::FileType::kDirectory) {
      entry.directory = true;
      releases::Sha256 nothing;
      entry.digest = nothing.RawDigest();
      entries.push_back(std::move(entry));
      if (auto done = SurveyDirectory(path, entries.back().name + "/", local, buffer, ctx, entries); !done) {
        return done;
      }
      continue;
    }
    if (child.type != platform::FileType::kRegular) continue;
    auto file = platform::File::OpenRegular(path);
    const auto info = platform::Stat(path, platform::FollowLinks::kNo);
    if (!file || !info) continue;  // what cannot be read is fetched
    releases::Sha256 hash;
    // The size from Stat only decides on chunking; entry.size counts the bytes actually read.
    std::optional<LocalChunks::Feeder> chunks = local.Chunk(path, static_cast<std::uint64_t>(info->size));
    for (;;) {
      auto got = file->Read(buffer);
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      hash.Update(buffer.first(*got));
      if (chunks) chunks->Feed(buffer.first(*got));
      entry.size += *got;
    }
    if (chunks) chunks->Finish();
    entry.digest = hash.RawDigest();
    entry.executable = (info->mode & 0111) != 0;
    local.AddWhole(releases::DigestHex(entry.digest), path);
    entries.push_back(std::move(entry));
  }
  return {};
}

}  // namespace

std::expected<std::vector<LocalEntry>, Error> Survey(const std::filesystem::path& directory, LocalChunks& local,
                                                     std::span<std::byte> buffer, const Context& ctx) {
  std::vector<LocalEntry> entries;
  if (auto done = SurveyDirectory(directory, "", local, buffer, ctx, entries); !done) return Fail(done.error());
  // As an archive orders them: a directory's name sorts with its "/".
  const auto key = [](const LocalEntry& entry) { return entry.directory ? entry.name + "/" : entry.name; };
  // "a.txt" comes before directory "a", because "." sorts before "/"; by bare names the directory
  // would come first.
  std::ranges::sort(entries, {}, key);
  return entries;
}

std::vector<releases::ReleaseFile> FilesOf(std::span<const LocalEntry> entries) {
  std::vector<releases::ReleaseFile> files;
  for (const LocalEntry& entry : entries) {
    if (!entry.directory) files.push_back({.name = entry.name, .size = entry.size, .digest = entry.digest});
  }
  return files;
}

}  // namespace updater
