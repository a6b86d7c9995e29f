#ifndef UPDATER_INTERNAL_RELEASES_BINARY_PATCH_H_
#define UPDATER_INTERNAL_RELEASES_BINARY_PATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "internal/base/error.h"
#include "internal/platform/file.h"

// A binary patch turns one file (old) into another (new) with bounded memory
// on both sides, whatever their sizes. It is a sequence of segments that make
// the new file in order; each holds a fixed header and one zstd frame of the
// segment's new bytes, compressed with a window of the old file as its
// prefix. The window is chosen for each segment where its bytes lie in the
// old file, so an insertion that shifts the rest of a large file still finds
// each segment's bytes in its window.
//
// Segment header, little-endian: old window offset (8 bytes), old window
// length (4), new bytes the segment makes (4), length of the frame that
// follows (4). The frame carries its content size. A segment without a frame
// is its window as it is (the two lengths are equal): the rest of a file
// after an edit costs a header per segment, not zstd's few bytes for every
// 128 KiB block, nor the time to compress it.
namespace updater::releases {

inline constexpr std::size_t kPatchSegmentHeaderSize = 20;
// What one segment makes and reads, and the longest frame that can make a
// segment (zstd's bound for incompressible bytes). Applying a patch holds one
// old window, one frame and one segment's output at a time: 64 MiB at most,
// 48 MiB and the frame as patches go, beside the decoder's own 100 KiB.
inline constexpr std::uint32_t kMaxPatchSegment = std::uint32_t{16} << 20;
inline constexpr std::uint32_t kMaxPatchWindow = std::uint32_t{32} << 20;
inline constexpr std::uint32_t kMaxPatchFrame = kMaxPatchSegment + kMaxPatchSegment / 256;
// The publisher's compression level.
inline constexpr int kPatchLevel = 19;

// Every fault of a patch's own bytes, whatever it is.
inline constexpr const char* kInvalidPatch = "invalid binary patch";

// `size` bytes of an open file from `offset`.
struct FileBytes {
  platform::File& file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Takes the bytes made, in order; an error stops the work and is returned.
using ByteSink = std::function<Status(std::span<const std::byte>)>;

struct PatchOptions {
  int level = kPatchLevel;
  // Smaller bounds make patches of the same format (tests use them to show
  // the window choice on small files); larger ones would make patches that
  // ApplyPatch refuses.
  std::uint32_t segment = kMaxPatchSegment;
  std::uint32_t window = kMaxPatchWindow;
};

// Writes to `sink` the patch that turns `old_file` into `new_file`. Holds a
// segment, its window and its frame at a time, and an index of the old
// file's chunks (16 bytes per 16 KiB on average).
[[nodiscard]] Status MakePatch(FileBytes old_file, FileBytes new_file, const ByteSink& sink,
                               const PatchOptions& options = {});

// Writes to `sink` the new file that `patch` makes from `old_file`, one
// segment at a time, once each segment has decoded in full. Refuses with
// kInvalidPatch any segment out of bounds (a window outside the old file,
// lengths beyond the bounds above, a frame longer than the rest of the
// patch or than a segment needs, no frame with a window of another length
// than the segment, more new bytes than `new_size`), a frame that does not decode to
// exactly its segment's length or that has bytes after it, and a patch
// that makes other than `new_size` bytes. The patch is not otherwise
// trusted: the caller checks the new file's digest. Errors reading either
// file and the sink's errors pass through.
[[nodiscard]] Status ApplyPatch(FileBytes old_file, FileBytes patch, std::uint64_t new_size, const ByteSink& sink);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_BINARY_PATCH_H_
