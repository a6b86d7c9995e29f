#ifndef UPDATER_INTERNAL_UPDATER_UPDATER_H_
#define UPDATER_INTERNAL_UPDATER_UPDATER_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/platform/error.h"
#include "internal/releases/keys.h"

namespace updater {

// Settings of the HTTP client for the release service; absent means the default.
struct Client {
  std::filesystem::path ca_bundle;  // trust these CAs instead of the system's (empty: system store)
};

// The one object per process. Built once by the front end and never changed;
// it holds no state beyond these fields, every operation reads the record files anew.
struct Updater {
  std::filesystem::path Root;
  std::string Gateway;
  std::string Platform;
  releases::Keys Keys;
  std::optional<updater::Client> Client;
};

// The installation root: the per-user configuration directory joined with
// "QuellStorm", "installations" and "beta". Creates nothing.
[[nodiscard]] std::expected<std::filesystem::path, Error> DefaultRoot();

}  // namespace updater

#endif  // UPDATER_INTERNAL_UPDATER_UPDATER_H_
