#include "tools/release/entry_index.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/releases/encode.h"
#include "internal/releases/encoding.h"
#include "internal/releases/sha256.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/zip_archive.h"
#include "internal/zip/zip_layout.h"
#include "internal/platform/path.h"

namespace updater::tool {

namespace {

constexpr std::size_t kReadChunk = std::size_t{256} << 10;

// The digest of one entry's unpacked bytes, appended to `digests` as raw bytes.
Status AppendDigest(const ZipArchive& zip, const ZipEntry& entry, EntryDecoder& decoder, std::span<std::byte> buffer,
                    std::string& digests) {
  auto data = EntryData::Open(zip, entry, decoder);
  if (!data) return Fail(data.error());
  releases::Sha256 hash;
  for (;;) {
    auto read = data->Read(buffer);
    if (!read) return Fail(read.error());
    if (*read == 0) break;
    hash.Update(buffer.first(*read));
  }
  if (auto closed = data->Close(); !closed) return closed;
  auto digest = releases::DecodeHex(hash.HexDigest());
  if (!digest) return Fail(digest.error());
  digests += *digest;
  return {};
}

}  // namespace

std::expected<releases::EntryIndex, Error> MakeEntryIndex(const std::filesystem::path& archive,
                                                          const releases::Manifest& manifest, const PageSink& pages) {
  auto zip = ZipArchive::Open(archive);
  if (!zip) return Fail(zip.error());
  auto directory = ReadLayout(*zip, archive);
  if (!directory) return Fail(directory.error());
  std::optional<RawFile> raw = RawFile::Open(archive);
  if (!raw) return Fail(platform::PathText(archive) + ": cannot be read");

  releases::EntryIndex index{
      .Schema = 1,
      .ArchiveSHA256 = manifest.SHA256,
      .ArchiveSize = manifest.Size,
      .DirectoryOffset = static_cast<std::int64_t>(directory->offset),
      .Entries = zip->size(),
      .Directory = {std::move(directory->bytes)},
      .Digests = {},
  };
  // Entries that unpack to no file: the digest of nothing.
  const std::string empty_digest = *releases::DecodeHex(releases::Sha256Hex(""));
  index.Digests.data.reserve(index.Entries * releases::kEntryDigestSize);
  EntryDecoder decoder(NewInflater());
  std::vector<std::byte> buffer(kReadChunk);
  ChunkListMaker chunks(pages);
  for (std::uint64_t i = 0; i < zip->size(); ++i) {
    auto entry = zip->entry(i);
    if (!entry) return Fail(entry.error());
    // The same test extract makes: a stored name ending in "/" or directory attributes.
    const bool is_directory = directory->entries[i].name.ends_with('/') ||
                              ModeFromAttributes(entry->host, entry->external).type == EntryType::kDirectory;
    if (is_directory) {
      index.Digests.data += empty_digest;
      continue;
    }
    if (pages) {
      auto chunked = chunks.Add(*raw, directory->entries[i], static_cast<std::uint32_t>(i));
      if (!chunked) return Fail(chunked.error());
      if (*chunked) {
        index.Digests.data.append(reinterpret_cast<const char*>((*chunked)->data()), (*chunked)->size());
        continue;
      }
    }
    if (auto added = AppendDigest(*zip, *entry, decoder, buffer, index.Digests.data); !added)
      return Fail(added.error());
  }
  index.Chunks.data = releases::EncodePageRefs(chunks.refs());
  if (auto valid = index.Validate(); !valid) return Fail(valid.error());
  return index;
}

std::expected<std::optional<std::string>, Error> SignEntryIndex(const releases::EntryIndex& index,
                                                                const SigningKey& key) {
  auto signed_index = key.SignEnvelope(releases::Encode(index));
  if (!signed_index) return Fail(signed_index.error());
  if (signed_index->size() > releases::kMaxEntryIndexSize) return std::nullopt;
  return std::move(*signed_index);
}

}  // namespace updater::tool
