/*
 * Computes the digest that identifies a set of release files, and writes and reads the table at
 * the head of a patch file. The writer and the parser must agree on the byte layout. The parser
 * tests each length before it reads, because GetLE tests none, and keeps a running offset and a
 * running sum of patch lengths that together must make up the file's size.
 */
#include "internal/releases/patch_file.h"

#include <algorithm>
#include <utility>

#include "internal/releases/little_endian.h"

namespace updater::releases {

namespace {

constexpr const char* kInvalidPatchFile = "invalid patch file";
constexpr std::size_t kRecordHeader = 4;  // op, flags, name length
constexpr std::size_t kPatchFields = 16;  // size, length
constexpr std::uint8_t kExecutableFlag = 1;

bool KnownOp(std::uint8_t op) { return op >= 1 && op <= 4; }

}  // namespace

Sha256Digest FilesDigest(std::vector<ReleaseFile> files) {
  // The vector is taken by value, so the caller's order stays as it was and does not affect the
  // digest.
  std::ranges::sort(files, {}, &ReleaseFile::name);
  Sha256 hash;
  std::string fields;
  for (const ReleaseFile& file : files) {
    fields.clear();
    // The length prefix keeps neighbouring fields apart: without it, bytes could move between a
    // name and the size after it and hash the same.
    PutLE(fields, file.name.size(), 4);
    fields += file.name;
    PutLE(fields, file.size, 8);
    PutDigest(fields, file.digest);
    hash.Update(std::as_bytes(std::span(fields)));
  }
  return hash.RawDigest();
}

std::string EncodePatchTable(std::span<const PatchRecord> records) {
  std::string out;
  PutLE(out, records.size(), 4);
  for (const PatchRecord& record : records) {
    PutLE(out, static_cast<std::uint8_t>(record.op), 1);
    PutLE(out, record.executable ? kExecutableFlag : 0, 1);
    PutLE(out, record.name.size(), 2);
    out += record.name;
    if (record.op == PatchOp::kPatch) {
      PutLE(out, record.size, 8);
      PutLE(out, record.length, 8);
    }
  }
  return out;
}

std::expected<PatchTable, Error> ParsePatchTable(std::string_view head, std::uint64_t file_size) {
  if (head.size() < 4) return Fail(kInvalidPatchFile);
  // Tested before the reserve below, so that a false count cannot cause a huge allocation: a head
  // of 14 bytes allows (14 - 4) / 5 = 2 records.
  const std::uint64_t count = GetLE(head, 0, 4);
  // Each record takes at least its header and a byte of name.
  if (count > (head.size() - 4) / (kRecordHeader + 1)) return Fail(kInvalidPatchFile);
  PatchTable table;
  table.records.reserve(static_cast<std::size_t>(count));
  std::size_t at = 4;
  std::uint64_t patches = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // `at` never passes head.size(), so this subtraction cannot wrap.
    if (head.size() - at < kRecordHeader) return Fail(kInvalidPatchFile);
    const auto op = static_cast<std::uint8_t>(GetLE(head, at, 1));
    const auto flags = static_cast<std::uint8_t>(GetLE(head, at + 1, 1));
    const auto name_size = static_cast<std::size_t>(GetLE(head, at + 2, 2));
    at += kRecordHeader;
    if (!KnownOp(op) || (flags & ~kExecutableFlag) != 0 || name_size == 0 || head.size() - at < name_size) {
      return Fail(kInvalidPatchFile);
    }
    PatchRecord record{.op = static_cast<PatchOp>(op),
                       .executable = (flags & kExecutableFlag) != 0,
                       .name = std::string(head.substr(at, name_size))};
    at += name_size;
    if (record.op == PatchOp::kPatch) {
      if (head.size() - at < kPatchFields) return Fail(kInvalidPatchFile);
      record.size = GetLE(head, at, 8);
      record.length = GetLE(head, at + 8, 8);
      at += kPatchFields;
      // The first test keeps the subtraction in the second from wrapping; together they hold the
      // sum to file_size, so it cannot overflow.
      if (record.length > file_size || patches > file_size - record.length) return Fail(kInvalidPatchFile);
      patches += record.length;
    } else if (record.executable) {
      // The flag belongs to kPatch records alone; an unchanged executable file has its own op.
      return Fail(kInvalidPatchFile);
    }
    table.records.push_back(std::move(record));
  }
  // With a table of 30 bytes and patches of 50 and 20, only a file_size of 100 passes.
  if (at > file_size || file_size - at != patches) return Fail(kInvalidPatchFile);
  table.patches = at;
  return table;
}

}  // namespace updater::releases
