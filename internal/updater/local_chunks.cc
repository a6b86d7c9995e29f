#include "internal/updater/local_chunks.h"

#include <cstring>
#include <utility>

namespace updater {

std::size_t LocalChunks::DigestHash::operator()(const releases::Sha256Digest& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);  // a digest's bytes are as good as any hash's
  return value;
}

std::optional<LocalChunks::Feeder> LocalChunks::Chunk(const std::filesystem::path& path, std::uint64_t size) {
  if (!chunks_wanted_ || size <= releases::kChunkedAbove) return std::nullopt;
  paths_.push_back(path);
  return Feeder(*this, static_cast<std::uint32_t>(paths_.size() - 1));
}

void LocalChunks::AddWhole(const std::string& digest, const std::filesystem::path& path) {
  wholes_.try_emplace(digest, path);
  read_.insert(path);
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
  if (at_ > start_) EndChunk();
  if (!page_.empty()) EndPage();
}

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
  page_.clear();
  page_places_.clear();
}

}  // namespace updater
