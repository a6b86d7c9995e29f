#ifndef UPDATER_INTERNAL_SERVICE_PART_H_
#define UPDATER_INTERNAL_SERVICE_PART_H_

// The received prefix of one release archive, kept under the root between
// prepare runs so that an interrupted download goes on where it stopped.
//
// downloads/<sha256>.part holds the bytes; downloads/part.json (PartRecord)
// names the archive and how many of those bytes are trusted. Two rules keep
// the count true whenever the process is killed or the power fails:
// - the record counts bytes only after they were flushed, and it is replaced
//   atomically and durably;
// - bytes the record counts are never cut or rewritten: before that, the
//   record is durably replaced by one that counts none.
// Bytes past the count (written, not yet counted) are cut off before a
// download goes on. Only an updater that holds the update lock touches
// `downloads`, and as the rest of the root, never through a link: whatever
// stands in the way (a file or a link named `downloads`, anything but a
// regular file with one name as the part) is removed, the link itself and
// never its target, and the download starts from nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"
#include "internal/releases/manifest.h"
#include "internal/releases/sha256.h"

namespace updater {

class ArchivePart {
 public:
  // Removes from `downloads` under `root` everything that is not the part of
  // `manifest`'s archive, and finds how many of its bytes are trusted.
  // Failures count as nothing kept.
  static ArchivePart Find(const std::filesystem::path& root, const releases::Manifest& manifest);

  // What fetching only the changed parts of `manifest`'s archive receives:
  // the ranges `plan` names (a digest of which ranges, in which order), back
  // to back, `size` bytes in all, kept as the archive's part is
  // (downloads/<sha256>.ranges, downloads/ranges.json), so that the next run
  // that plans the very same ranges goes on where a stopped one ended. It and
  // the part of the same archive leave each other be; anything else goes.
  static ArchivePart FindRanges(const std::filesystem::path& root, const releases::Manifest& manifest,
                                const std::string& plan, std::int64_t size);
  // Removes the ranges of `manifest`'s archive that an earlier run kept:
  // once the full download takes over, they are of no use.
  static void DropRanges(const std::filesystem::path& root, const releases::Manifest& manifest);

  // Removes the temporary record names that runs which died left in
  // `downloads` under `root`.
  static void RemoveLeftovers(const std::filesystem::path& root);

  // How many bytes a download of an archive of `size` receives between two
  // counts of its part: a hard stop costs at most that much again.
  static std::int64_t CountStep(std::int64_t size);

  // The file that holds the bytes.
  const std::filesystem::path& path() const { return data_; }

  // The trusted bytes, from which the download goes on (0: from the start).
  std::int64_t length() const { return trusted_; }

  // Feeds the trusted bytes to `hash`, looking at the context and telling
  // `hashed` how far it came after every read. A part that holds fewer
  // bytes than counted is not trusted: the hash is then started anew and
  // length() becomes 0.
  [[nodiscard]] Status Rehash(const Context& ctx, releases::Sha256& hash,
                              const std::function<void(std::int64_t hashed)>& hashed);

  // The part opened for writing at `offset` (length() or 0), with every byte
  // from there on cut off. Writing from an offset below the count stops
  // trusting the bytes first, and length() becomes `offset`.
  [[nodiscard]] std::expected<platform::File, Error> OpenAt(std::int64_t offset);

  // Counts the first `length` bytes of the part while `file` (the part) stays
  // open for more: they go to stable storage first, so the count never names
  // bytes a power cut could take back. Errors leave the count as it was.
  [[nodiscard]] Status Checkpoint(platform::File& file, std::int64_t length);

  // Closes `file` (the part) and, once its first `length` bytes are on stable
  // storage, counts them. Nothing held (length 0) drops the part. Errors
  // leave the count as it was.
  [[nodiscard]] Status Keep(platform::File& file, std::int64_t length);

  // Removes the part and its record, so a damaged part cannot come back.
  void Drop();

  // Moves the complete part, flushed and closed, to `target`; the record goes first.
  [[nodiscard]] Status MoveTo(const std::filesystem::path& target);

 private:
  // `identity` is what the record names: the archive's SHA-256, or the plan.
  ArchivePart(std::filesystem::path directory, std::string_view data_suffix, std::string_view record_name,
              std::string identity, std::int64_t size);

  // Removes from `downloads` what is neither this part nor `sibling_data`
  // with `sibling_record`, and finds how many bytes are trusted.
  void Settle(std::string_view sibling_data, std::string_view sibling_record);

  // Makes the record count `length` bytes.
  [[nodiscard]] Status Count(std::int64_t length);

  std::filesystem::path directory_;
  std::filesystem::path data_;
  std::filesystem::path record_;
  std::string identity_;  // the archive's SHA-256 as the manifest writes it, or the plan
  std::int64_t size_ = 0;
  std::int64_t counted_ = 0;  // what the record on disk counts
  std::int64_t trusted_ = 0;  // what of that the part really holds
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_SERVICE_PART_H_
