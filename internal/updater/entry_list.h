#ifndef UPDATER_INTERNAL_UPDATER_ENTRY_LIST_H_
#define UPDATER_INTERNAL_UPDATER_ENTRY_LIST_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/manifest.h"
#include "internal/service/client.h"
#include "internal/updater/local_chunks.h"
#include "internal/zip/entry_rules.h"
#include "internal/zip/zip_layout.h"

// The entries of a new release as its signed entry index gives them, under
// the rules extraction applies: from an index that holds them itself, or
// from the entry pages of a paged one, where the pages the installed files
// make are theirs and only the others are fetched.
namespace updater {

inline constexpr const char* kIndexMismatch = "entry index does not match the release";
inline constexpr const char* kEssentialsMissing = "entry index leaves out the entry point, game pack or updater";
inline constexpr const char* kBadEntryPages = "entry pages do not match the entry index";

// One entry of the index, checked by the entry rules: its record, or for
// an entry of a page the installed files make, the installed file it is.
struct Entry {
  const CentralEntry* record = nullptr;
  const LocalEntry* local = nullptr;
  std::string_view name{};  // without a directory's trailing "/"
  bool directory = false;
  EntryMode mode{};
  std::uint64_t size = 0;                      // unpacked
  std::string digest;                          // SHA-256 of the unpacked bytes, lower-case hexadecimal
  std::uint64_t end = 0;                       // where the next entry, or the central directory, starts
  std::span<const releases::PageRef> pages{};  // its chunk list's pages, when it has them

  // Its part of the archive, for the progress: what its bytes take there,
  // or for an entry the install holds, whose place is not known, its size.
  std::uint64_t share() const { return record != nullptr ? end - record->local_offset : size; }
};

// The entries of an index and what they point into.
struct Entries {
  std::vector<CentralEntry> records;
  std::vector<releases::PageRef> pages;
  std::vector<Entry> list;
};

// The entries of an index that holds them itself, under the rules extraction applies.
[[nodiscard]] Status FlatEntries(const releases::EntryIndex& index, const releases::Manifest& manifest, Entries& out);

// Whether the index lists what every release of its platform must hold
// (extraction checks the same on the unpacked files): without them the
// changed entries could only fail the install after they were fetched.
bool ListsEssentials(const std::vector<Entry>& entries, const releases::Manifest& manifest);

// The page table of the paged `index`, fetched from the end of the entry
// pages at `url` through `path`.
[[nodiscard]] std::expected<std::vector<releases::EntryPageRef>, Error> FetchPageTable(
    const HttpClient& client, const Context& ctx, const std::string& url, const releases::EntryIndex& index,
    const std::filesystem::path& path);

// The entries of a paged index, under the rules extraction applies: a page
// whose summary the installed files make is theirs; the others are fetched
// from the entry pages at `url` into `path`, must hold records that parse,
// chunk list references of their own entries and have their summary.
// `fetched_bytes` counts what was fetched.
[[nodiscard]] Status PagedEntries(const HttpClient& client, const Context& ctx, const std::string& url,
                                  const releases::EntryIndex& index, const std::vector<releases::EntryPageRef>& refs,
                                  const releases::Manifest& manifest, const std::vector<LocalEntry>& installed,
                                  const std::filesystem::path& path, Entries& out, std::uint64_t& fetched_bytes);

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_ENTRY_LIST_H_
