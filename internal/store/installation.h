#ifndef UPDATER_INTERNAL_STORE_INSTALLATION_H_
#define UPDATER_INTERNAL_STORE_INSTALLATION_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "internal/base/error.h"
#include "internal/releases/keys.h"
#include "internal/releases/manifest.h"
#include "internal/store/records.h"

namespace updater {

// The installation under `Root`: its record files, version directories and
// run markers (layout.h). It holds no state beyond these fields; every
// operation reads the record files anew and trusts a signed record only once
// it verifies against `Keys` for `Platform`. Taking the update lock is the
// caller's part (lock.h).
struct Installation {
  std::filesystem::path Root;
  std::string Platform;
  releases::Keys Keys;

  // The active release as a Result with state "ready", or why there is none.
  [[nodiscard]] std::expected<Result, Error> Active() const;
  // The version directory of a verified manifest: Root/versions/<sequence>-<first 16 of sha256>.
  std::filesystem::path directory(const releases::Manifest& manifest) const;

  // Rollback: records `failed` in failed.json and makes the release before
  // it, `active.Previous`, the active one again (or none).
  [[nodiscard]] Status restore(const record& active, const releases::Manifest& failed) const;
  // Marks the active release's directory as used by process `parent` when
  // that release is `current`; does nothing otherwise.
  [[nodiscard]] Status RegisterProcess(std::uint64_t current, std::int64_t parent) const;
  // Removes the version directories that neither `committed` names nor a
  // live run marker keeps.
  void cleanup(const record& committed) const;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_INSTALLATION_H_
