#ifndef UPDATER_INTERNAL_RELEASES_MANIFEST_H_
#define UPDATER_INTERNAL_RELEASES_MANIFEST_H_

#include <array>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/releases/fields.h"

namespace updater::releases {

inline constexpr std::int64_t kMaxArchiveSize = std::int64_t{1} << 30;
inline constexpr std::int64_t kMaxUnpackedSize = std::int64_t{1} << 32;
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;
inline constexpr const char* kWindowsPlatform = "windows-amd64";
inline constexpr const char* kMacPlatform = "darwin-universal";

// The signed description of one release. Only Verify hands one out, and only
// after Validate passed, so every other part relies on these rules.
struct Manifest {
  std::int64_t Schema = 0;
  std::string Channel{};
  std::uint64_t Sequence = 0;
  std::string Build{};
  std::string Platform{};
  std::int64_t MinUpdater = 0;
  std::string URL{};
  std::int64_t Size = 0;
  std::int64_t UnpackedSize = 0;
  std::string SHA256{};
  std::string Entrypoint{};

  // The fixed release rules, in order; the first group that fails decides the message.
  [[nodiscard]] Status Validate() const;

  static constexpr auto Fields() {
    return std::to_array<Field<Manifest>>({
        {"schema", &Manifest::Schema},
        {"channel", &Manifest::Channel},
        {"sequence", &Manifest::Sequence},
        {"build", &Manifest::Build},
        {"platform", &Manifest::Platform},
        {"min_updater", &Manifest::MinUpdater},
        {"url", &Manifest::URL},
        {"size", &Manifest::Size},
        {"unpacked_size", &Manifest::UnpackedSize},
        {"sha256", &Manifest::SHA256},
        {"entrypoint", &Manifest::Entrypoint},
    });
  }

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_MANIFEST_H_
