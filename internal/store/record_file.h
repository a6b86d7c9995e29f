#ifndef UPDATER_INTERNAL_STORE_RECORD_FILE_H_
#define UPDATER_INTERNAL_STORE_RECORD_FILE_H_

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/platform/atomic_file.h"
#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/store/layout.h"

namespace updater {

// The most readJSON reads of a file: an active record that carries two
// envelopes of the largest accepted size (65536 bytes each, a third more in
// base64) fits, and a damaged or hostile file cannot make a read unbounded.
inline constexpr std::size_t kRecordReadLimit = 0x30000;

// The error of a file longer than the read limit.
inline constexpr const char* kRecordTooLarge = "record file too large";

// The whole content of the regular file `path`, which must hold at most
// `limit` bytes; a longer one fails with kRecordTooLarge after reading
// `limit` + 1 bytes, and no more. Anything but a regular file is refused
// without waiting (a pipe) and without following a final link. Open and read
// errors pass through unchanged.
[[nodiscard]] std::expected<std::string, Error> ReadBounded(const std::filesystem::path& path, std::size_t limit);

// The only writer of the system's JSON files: `value` in the compact record
// form, written by WriteAtomically under a temporary ".record-<random
// decimal>" of mode 0600 beside `path`. A value that cannot be written as
// JSON touches no file.
template <typename T>
[[nodiscard]] Status atomicJSON(const std::filesystem::path& path, const T& value) {
  return WriteAtomically(path, releases::Encode(value), kRecordTempPrefix, kPrivateFileMode);
}

// The only reader of the system's JSON files: `path`, of at most
// kRecordReadLimit bytes, decoded strictly into `destination`; a longer file
// is refused whatever it holds. A missing file gives the not-found error.
// `destination` starts from zero, so a key missing from the file reads as the
// zero value of its field whatever the record held before.
template <typename T>
[[nodiscard]] Status readJSON(const std::filesystem::path& path, T& destination) {
  auto data = ReadBounded(path, kRecordReadLimit);
  if (!data) return Fail(std::move(data.error()));
  destination = T{};
  return releases::Decode(*data, destination);
}

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_RECORD_FILE_H_
