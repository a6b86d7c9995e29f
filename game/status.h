// Decoding of the updater's status file: one Progress or Result record.
#ifndef UPDATER_GAME_STATUS_H_
#define UPDATER_GAME_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "game/process.h"

namespace updater_game {

struct ProgressRecord {
  std::string state;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
};

struct ResultRecord {
  std::string state;
  std::string directory;
  std::uint64_t sequence = 0;
  std::string build;
  std::string entrypoint;
  std::string message;
};

using StatusRecord = std::variant<ProgressRecord, ResultRecord>;

// Decodes `text` by the updater's reader rules: exactly one JSON object,
// member names matched without regard to letter case, no unknown members,
// only white space after it. A Result is told by its `sequence` member.
// A small strict reader for these two flat shapes, so that the library
// needs no JSON library and its public header shows none.
[[nodiscard]] Expected<StatusRecord> DecodeStatus(std::string_view text);

}  // namespace updater_game

#endif  // UPDATER_GAME_STATUS_H_
