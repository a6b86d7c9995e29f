#include "internal/releases/entry_index.h"

#include <utility>

#include "internal/releases/decode.h"
#include "internal/releases/envelope.h"
#include "internal/releases/manifest.h"

namespace updater::releases {

namespace {

bool IsLowerHex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status EntryIndex::Validate() const {
  const bool valid = Schema == 1 && ArchiveSize >= 1 && ArchiveSize <= kMaxArchiveSize && ArchiveSHA256.size() == 64 &&
                     IsLowerHex(ArchiveSHA256) && DirectoryOffset >= 0 && DirectoryOffset <= ArchiveSize &&
                     Directory.data.size() <= static_cast<std::uint64_t>(ArchiveSize - DirectoryOffset) &&
                     Entries <= Digests.data.size() / kEntryDigestSize &&
                     Digests.data.size() == Entries * kEntryDigestSize;
  if (!valid) return Fail("invalid entry index");
  return {};
}

std::expected<EntryIndex, Error> VerifyEntryIndex(std::string_view data, const Keys& keys) {
  auto payload = OpenEnvelope(
      data, keys,
      {.limit = kMaxEntryIndexSize, .too_large = "entry index too large", .invalid = "invalid signed entry index"});
  if (!payload) return Fail(payload.error());
  EntryIndex index;
  if (Status decoded = Decode(*payload, index); !decoded) return Fail(decoded.error());
  if (Status valid = index.Validate(); !valid) return Fail(valid.error());
  return index;
}

}  // namespace updater::releases
