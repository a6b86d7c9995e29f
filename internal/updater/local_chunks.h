#ifndef UPDATER_INTERNAL_UPDATER_LOCAL_CHUNKS_H_
#define UPDATER_INTERNAL_UPDATER_LOCAL_CHUNKS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/chunks.h"
#include "internal/releases/patch_file.h"
#include "internal/releases/sha256.h"

namespace updater {

// What the installed release already holds, found as its files are read:
// whole files by their SHA-256, and the chunks and pages of large files as
// the publisher's chunker cuts them. A new release's file, chunk or page
// found here is copied instead of fetched. Nothing here is trusted: what is
// copied is checked against the new release's digests as it is written.
class LocalChunks {
 public:
  struct DigestHash {
    std::size_t operator()(const releases::Sha256Digest& digest) const;
  };

  // Where a chunk lies in an installed file.
  struct Place {
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };

  // Takes in one file's bytes in order; Finish once they are all fed.
  class Feeder {
   public:
    void Feed(std::span<const std::byte> bytes);
    void Finish();

   private:
    friend class LocalChunks;
    Feeder(LocalChunks& chunks, std::uint32_t file) : chunks_(chunks), file_(file) {}

    void EndChunk();
    void EndPage();

    LocalChunks& chunks_;
    std::uint32_t file_;
    releases::Chunker chunker_;
    releases::Sha256 hash_;
    std::uint64_t at_ = 0;     // bytes fed
    std::uint64_t start_ = 0;  // where the chunk under way starts
    std::vector<releases::ChunkRecord> page_{};
    std::vector<Place> page_places_{};
  };

  // Chunks are looked for only when `chunks` is set: a release without a
  // chunk list needs none.
  explicit LocalChunks(bool chunks) : chunks_wanted_(chunks) {}

  // For a file of `size` bytes about to be read: what takes in its bytes
  // for their chunks, when chunks are wanted and the file is larger than one
  // chunk, as in a release.
  std::optional<Feeder> Chunk(const std::filesystem::path& path, std::uint64_t size);
  // A file read whole whose SHA-256 (lower-case hexadecimal) is `digest`.
  void AddWhole(const std::string& digest, const std::filesystem::path& path);

  const std::filesystem::path& path(std::uint32_t file) const { return paths_[file]; }
  // Where a chunk with `digest` lies, or nothing.
  const Place* Find(const releases::Sha256Digest& digest) const;
  // The chunks of a page with `summary`, in order, or nothing.
  const std::vector<Place>* FindPage(const releases::Sha256Digest& summary) const;
  // A file whose bytes have `digest`, or nothing.
  const std::filesystem::path* FindWhole(const std::string& digest) const;

 private:
  bool chunks_wanted_;
  std::vector<std::filesystem::path> paths_;
  std::unordered_map<releases::Sha256Digest, Place, DigestHash> chunks_;
  std::unordered_map<releases::Sha256Digest, std::vector<Place>, DigestHash> pages_;
  std::unordered_map<std::string, std::filesystem::path> wholes_;
};

// A file or directory of the installed release, as an entry page sums it up.
struct LocalEntry {
  std::string name;  // below the release's directory, "/"-separated, without a directory's "/"
  bool directory = false;
  bool executable = false;
  std::uint64_t size = 0;
  releases::Sha256Digest digest{};  // of the file's bytes; of nothing for a directory
  std::filesystem::path path;
};

// The regular files of `entries`, as the digest of a release's files counts them.
std::vector<releases::ReleaseFile> FilesOf(std::span<const LocalEntry> entries);

// Reads every file of the installed release in `directory` once, into
// `local`, and lists its files and directories in the order a release
// archive holds them (by name, a directory's with its "/"). Links and other
// special files are left out, and so are the files the updater itself
// keeps in a version directory: a release holds none of them.
[[nodiscard]] std::expected<std::vector<LocalEntry>, Error> Survey(const std::filesystem::path& directory,
                                                                   LocalChunks& local, std::span<std::byte> buffer,
                                                                   const Context& ctx);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_LOCAL_CHUNKS_H_
