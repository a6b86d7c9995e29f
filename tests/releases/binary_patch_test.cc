/*
 * Builds patches between generated files, applies them, and checks the resulting bytes, the patch
 * size and the refusal of damaged input. Make and Apply write their inputs to the test directory
 * and gather the output piece by piece through a callback. A patch is a row of segments, each a
 * header and an optional zstd frame. The tests read and overwrite header fields by position:
 * window offset at 0 (8 bytes), then window length at 8, new length at 12 and frame length at 16
 * (4 bytes each), so a change of layout must be made here too.
 */
#include "internal/releases/binary_patch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/releases/little_endian.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace updater::releases {
namespace {

constexpr std::size_t kKiB = 1024;

// Bounds in the same proportion as the real ones, small enough that a file
// of a few MiB is many segments and larger than a window; level 3 keeps the
// sanitizer and Wine runs short, and finds the same long matches.
constexpr PatchOptions kSmall{.level = 3, .segment = 256 * kKiB, .window = 512 * kKiB};

// Random bytes do not compress, so the size of a patch tells how much new content it carries. A
// fixed seed gives the same bytes on every run.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class BinaryPatchTest : public testing::TempDirTest {
 protected:
  // The file at `name` with `bytes`, open for reading.
  platform::File Open(const std::string& name, const std::string& bytes) {
    testing::WriteFile(dir() / name, bytes);
    auto file = platform::File::OpenRead(dir() / name);
    EXPECT_TRUE(file.has_value());
    return std::move(*file);
  }

  std::string Make(const std::string& old_bytes, const std::string& new_bytes, const PatchOptions& options) {
    platform::File old_file = Open("old", old_bytes);
    platform::File new_file = Open("new", new_bytes);
    std::string patch;
    // The callback may be called several times, so the pieces are appended in the order they
    // arrive.
    auto made = MakePatch(
        {.file = old_file, .size = old_bytes.size()}, {.file = new_file, .size = new_bytes.size()},
        [&](std::span<const std::byte> bytes) {
          patch.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return Status{};
        },
        options);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return patch;
  }

  // The patch is read from the middle of a larger file, as from a file of many patches.
  std::expected<std::string, Error> Apply(const std::string& old_bytes, const std::string& patch,
                                          std::uint64_t new_size) {
    platform::File old_file = Open("old", old_bytes);
    // The offset 6 passed below is the length of "before". The bytes of "after" lie past the given
    // size and must not be read as another segment.
    platform::File patch_file = Open("patch", "before" + patch + "after");
    std::string out;
    auto applied = ApplyPatch({.file = old_file, .size = old_bytes.size()},
                              {.file = patch_file, .offset = 6, .size = patch.size()}, new_size,
                              [&](std::span<const std::byte> bytes) {
                                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                                return Status{};
                              });
    // Output gathered before the failure is dropped, so a caller sees either the whole file or the
    // error.
    if (!applied) return std::unexpected(applied.error());
    return out;
  }
};

struct RoundTrip {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
  std::size_t max_patch;  // what shows the window choice works
};

std::vector<RoundTrip> RoundTrips() {
  const std::string base = RandomBytes(2048 * kKiB, 1);  // 8 segments, 4 windows
  std::vector<RoundTrip> cases;
  // Each segment is its window as it is: a header alone.
  cases.push_back({"identical", base, base, 8 * kPatchSegmentHeaderSize});
  {
    std::string changed = base;
    // The changed range, 700 to 764 KiB, lies inside the third segment. Its 64 KiB must be carried
    // in full, which leaves 4 KiB of the limit for headers and matches.
    changed.replace(700 * kKiB, 64 * kKiB, RandomBytes(64 * kKiB, 2));
    cases.push_back({"overwrite", base, changed, 68 * kKiB});
  }
  {
    // Larger than a window's margin around its segment (128 KiB here): only
    // a window that follows the shift finds the rest of the file.
    const std::string inserted = RandomBytes(300 * kKiB, 3);
    cases.push_back({"insertion near the start", base, base.substr(0, 100 * kKiB) + inserted + base.substr(100 * kKiB),
                     inserted.size() + 4 * kKiB});
  }
  {
    std::string shorter = base;
    // Past the 1 MiB mark, each new offset x comes from x + 300 KiB in the old file, so the window
    // has to move ahead. Nothing new is carried, hence the limit of only 2 KiB.
    shorter.erase(kKiB * kKiB, 300 * kKiB);
    cases.push_back({"deletion", base, shorter, 2 * kKiB});
  }
  {
    std::string edited = base;
    std::mt19937_64 random(4);
    for (int i = 0; i < 16; ++i) {
      // The offset stays at least 4 KiB before the end, so the replacement never lengthens the
      // file. Sixteen edits carry at most 64 KiB.
      edited.replace(random() % (base.size() - 4 * kKiB), 4 * kKiB, RandomBytes(4 * kKiB, 100 + i));
    }
    cases.push_back({"scattered 4 KiB edits", base, edited, 68 * kKiB});
  }
  // With nothing to match against, 600 KiB of random data costs its full size; 1 KiB is left for
  // three headers and the frame overhead.
  cases.push_back({"empty old", "", base.substr(0, 600 * kKiB), 600 * kKiB + kKiB});
  // A new file without bytes has no segments, so the patch must be empty too.
  cases.push_back({"empty new", base, "", 0});
  cases.push_back({"both empty", "", "", 0});
  {
    // Compressible text, edited in many places.
    std::string text, changed;
    std::mt19937_64 random(5);
    for (int line = 0; text.size() < 900 * kKiB; ++line) {
      const std::string row = "entry " + std::to_string(line) + " = " + std::to_string(random() % 1000) + "\n";
      text += row;
      changed += line % 500 == 7 ? "edited " + row : row;
    }
    cases.push_back({"text edited in many places", text, changed, 4 * kKiB});
  }
  return cases;
}

TEST_F(BinaryPatchTest, PatchesMakeTheNewFileAndCostAboutTheChangedBytes) {
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    const std::string patch = Make(c.old_bytes, c.new_bytes, kSmall);
    EXPECT_LE(patch.size(), c.max_patch);
    auto applied = Apply(c.old_bytes, patch, c.new_bytes.size());
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, up to megabytes of
    // bytes, on a mismatch.
    EXPECT_TRUE(*applied == c.new_bytes);
  }
}

TEST_F(BinaryPatchTest, AFileWithinTheBoundsIsOneSegmentAgainstTheWholeOldFile) {
  const std::string old_bytes = RandomBytes(300 * kKiB, 6);
  std::string new_bytes = old_bytes;
  new_bytes.replace(1000, 5000, RandomBytes(5000, 7));
  // Default options apply here, whose bounds are larger than these files, so a single segment
  // covers everything.
  const std::string patch = Make(old_bytes, new_bytes, {});
  ASSERT_GE(patch.size(), kPatchSegmentHeaderSize);
  EXPECT_EQ(GetLE(patch, 0, 8), 0u);
  EXPECT_EQ(GetLE(patch, 8, 4), old_bytes.size());
  EXPECT_EQ(GetLE(patch, 12, 4), new_bytes.size());
  // The frame fills the patch up to its end, so no second segment follows.
  EXPECT_EQ(GetLE(patch, 16, 4), patch.size() - kPatchSegmentHeaderSize);
  // The patch carries 5000 random bytes, and 6 KiB is 6144, so little more than the change itself
  // fits.
  EXPECT_LT(patch.size(), 6 * kKiB);
  auto applied = Apply(old_bytes, patch, new_bytes.size());
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_TRUE(*applied == new_bytes);
}

// A real patch of three segments, damaged one way at a time.
struct Damage {
  const char* name;
  // Alters a copy of the patch, the expected size, or both. Changing both keeps the totals in step
  // where a mismatch would otherwise hide the check that is meant.
  std::function<void(std::string& patch, std::uint64_t& new_size)> apply;
};

// Overwrites a little-endian field in place, so the patch keeps its length and later offsets stay
// valid.
void SetField(std::string& patch, std::size_t at, std::uint64_t value, int bytes) {
  std::string field;
  PutLE(field, value, bytes);
  patch.replace(at, field.size(), field);
}

TEST_F(BinaryPatchTest, DamagedPatchesAreRefused) {
  // With 256 KiB segments, 600 KiB makes three: 256, 256 and 88 KiB. The edits at 10 and 500 KiB
  // fall in the first and second, which leaves the third as it was.
  const std::string old_bytes = RandomBytes(600 * kKiB, 8);
  std::string new_bytes = old_bytes;
  new_bytes.replace(10 * kKiB, 8 * kKiB, RandomBytes(8 * kKiB, 9));
  new_bytes.replace(500 * kKiB, 8 * kKiB, RandomBytes(8 * kKiB, 10));
  const std::string patch = Make(old_bytes, new_bytes, kSmall);
  // The first segment's header, and where the last segment starts.
  const std::uint64_t old_length = GetLE(patch, 8, 4);
  const std::uint64_t new_length = GetLE(patch, 12, 4);
  const std::uint64_t frame_length = GetLE(patch, 16, 4);
  const std::size_t frame_end = kPatchSegmentHeaderSize + frame_length;
  ASSERT_EQ(new_length, kSmall.segment);
  ASSERT_LT(frame_end, patch.size());
  // The third segment is unchanged: a header without a frame.
  const std::size_t third = frame_end + kPatchSegmentHeaderSize + GetLE(patch, frame_end + 16, 4);
  ASSERT_EQ(third + kPatchSegmentHeaderSize, patch.size());
  ASSERT_EQ(GetLE(patch, third + 16, 4), 0u);

  // The undamaged first window may start at most at old size minus window length; the first entry
  // goes one byte beyond that. In the second, adding the length to an offset of all ones wraps
  // round to a small number, so a plain sum compared with the file size would let it pass.
  const std::vector<Damage> damages = {
      {"a window past the end of the old file",
       [&](std::string& p, std::uint64_t&) { SetField(p, 0, old_bytes.size() - old_length + 1, 8); }},
      {"a window offset that overflows", [](std::string& p, std::uint64_t&) { SetField(p, 0, ~std::uint64_t{0}, 8); }},
      {"a window beyond the bound", [](std::string& p, std::uint64_t&) { SetField(p, 8, kMaxPatchWindow + 1, 4); }},
      {"a segment beyond the bound",
       [](std::string& p, std::uint64_t& size) {
         SetField(p, 12, kMaxPatchSegment + 1, 4);
         // The expected size grows as well, so the oversized segment is not refused merely for
         // making too many bytes.
         size += kMaxPatchSegment + 1;
       }},
      {"a segment that makes nothing", [](std::string& p, std::uint64_t&) { SetField(p, 12, 0, 4); }},
      {"a frame longer than the rest of the patch",
       [](std::string& p, std::uint64_t&) { SetField(p, 16, p.size() - kPatchSegmentHeaderSize + 1, 4); }},
      {"no frame and a window longer than the segment",
       [&](std::string& p, std::uint64_t&) {
         // Moving the start back by one and lengthening the window by one keeps its end in place,
         // inside the old file. What remains wrong is that a segment without a frame copies its
         // window, so both lengths must be equal.
         SetField(p, third, GetLE(p, third, 8) - 1, 8);
         SetField(p, third + 8, GetLE(p, third + 12, 4) + 1, 4);
       }},
      {"a cut patch", [](std::string& p, std::uint64_t&) { p.pop_back(); }},
      {"part of a header after the last segment", [](std::string& p, std::uint64_t&) { p += "0123456789"; }},
      {"more new bytes than expected", [](std::string&, std::uint64_t& size) { --size; }},
      {"fewer new bytes than expected", [](std::string&, std::uint64_t& size) { ++size; }},
      {"a frame that is not zstd", [](std::string& p, std::uint64_t&) { p[kPatchSegmentHeaderSize] ^= 0x01; }},
      {"a frame cut short",
       [&](std::string& p, std::uint64_t&) {
         // The length field and the bytes shrink together, so the next header is still found where
         // it should be and only the frame is incomplete.
         SetField(p, 16, frame_length - 1, 4);
         p.erase(frame_end - 1, 1);
       }},
      {"a frame that makes more than its segment",
       [&](std::string& p, std::uint64_t& size) {
         // The segment and the expected total both drop by one, so the sizes still add up and only
         // the frame's real output disagrees.
         SetField(p, 12, new_length - 1, 4);
         --size;
       }},
      {"a frame that makes less than its segment",
       [&](std::string& p, std::uint64_t& size) {
         SetField(p, 12, new_length + 1, 4);
         ++size;
       }},
      {"a byte after the frame",
       [&](std::string& p, std::uint64_t&) {
         // The extra byte is counted in the frame length, so it belongs to this segment and does
         // not shift the next header.
         SetField(p, 16, frame_length + 1, 4);
         p.insert(frame_end, 1, '\0');
       }},
      {"a second frame after the frame",
       [&](std::string& p, std::uint64_t&) {
         // Zstd data may consist of several frames in a row, so a decoder that reads on would
         // accept the copy; a segment allows exactly one.
         const std::string frame = p.substr(kPatchSegmentHeaderSize, frame_length);
         SetField(p, 16, 2 * frame_length, 4);
         p.insert(frame_end, frame);
       }},
  };
  // Shows that the untouched patch applies; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Apply(old_bytes, patch, new_bytes.size()).has_value());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    std::string damaged = patch;
    std::uint64_t new_size = new_bytes.size();
    damage.apply(damaged, new_size);
    auto applied = Apply(old_bytes, damaged, new_size);
    ASSERT_FALSE(applied.has_value());
    // Every kind of damage has to end in the same message, whichever check finds it.
    EXPECT_EQ(applied.error().message(), kInvalidPatch);
  }
}

}  // namespace
}  // namespace updater::releases
