#ifndef UPDATER_TOOLS_RELEASE_CHUNK_LIST_H_
#define UPDATER_TOOLS_RELEASE_CHUNK_LIST_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/sha256.h"
#include "internal/zip/inflate.h"
#include "internal/zip/zip_layout.h"

// The chunk list beside a release archive (chunks.h): for every entry above
// kChunkedAbove whose data are cut where the release chunker cuts, its
// chunks in pages, which the signed entry index names. It is made from the
// archive alone, so any archive the updater accepts gets one for the
// entries it can: a stored entry always, a deflated one when each chunk is
// a byte range that decodes on its own (as pack deflates). A client cuts
// its installed files the same way and fetches only the chunks it lacks.
//
// Its size follows from the release limits, so nothing else bounds it: 40
// bytes a chunk and 8 a page, a chunk at least kMinChunk but an entry's last,
// so at most about 1.2% of the bytes of the large entries (about 0.25% at the
// average chunk size) and about 52 MB for the 4 GiB a release may unpack to.
// Publish streams it to its file; what stays in memory is one entry's chunk
// records (40 bytes a chunk) and the page references the index holds.
namespace updater::tool {

// Takes each page of the chunk list in order (or drops it).
using PageSink = std::function<Status(std::string_view page)>;

// The pages of the chunked entries of one archive, as the entry index and
// the chunk list hold them.
class ChunkListMaker {
 public:
  explicit ChunkListMaker(PageSink sink) : sink_(std::move(sink)) {}

  // Cuts the entry `record`, the `position`-th of the directory, and hands
  // its pages to the sink. Returns the SHA-256 of its unpacked bytes, or
  // nothing when its data are not cut at the chunker's cuts (a deflated
  // entry another tool made): then it has no pages and the caller hashes it.
  [[nodiscard]] std::expected<std::optional<releases::Sha256Digest>, Error> Add(RawFile& archive,
                                                                                const CentralEntry& record,
                                                                                std::uint32_t position);

  // The page references for the entry index's "chunks", in entry order.
  const std::vector<releases::PageRef>& refs() const { return refs_; }

 private:
  PageSink sink_;
  std::vector<releases::PageRef> refs_;
  std::uint64_t written_ = 0;  // bytes of the chunk list so far
  std::unique_ptr<Inflater> inflater_ = NewInflater();
};

// Where the data of `record` start: after its local header, whose own name
// and extra field lengths count. Nothing when no local header is there.
[[nodiscard]] std::optional<std::uint64_t> DataStart(RawFile& archive, const CentralEntry& record);

// Checks the chunk list at `path` as a client uses it, for the archive at
// `archive` and its verified entry index `index`: every page the index
// names is in the file, parses and has its summary; its chunks lie one
// after the other inside their entry's data, each decoding on its own to
// its size and digest; each entry's pages follow each other and cover its
// data, their sizes adding up to the entry's. A missing file fails when the
// index names pages. Each failure is one line: what players would see and
// what to do.
[[nodiscard]] Status CheckChunkList(const std::filesystem::path& path, const std::filesystem::path& archive,
                                    const releases::EntryIndex& index);

}  // namespace updater::tool

#endif  // UPDATER_TOOLS_RELEASE_CHUNK_LIST_H_
