#include "game/c_api.h"

#include <algorithm>
#include <cstring>

namespace updater_game {

updater_game_code Fail(updater_game_error* error, const Error& failure) noexcept {
  if (error != nullptr) {
    error->code = failure.code;
    std::size_t size = std::min(failure.message.size(), sizeof error->message - 1);
    // Cut before a UTF-8 continuation byte, never inside a character.
    while (size > 0 && size < failure.message.size() &&
           (static_cast<unsigned char>(failure.message[size]) & 0xC0) == 0x80) {
      --size;
    }
    std::memcpy(error->message, failure.message.data(), size);
    error->message[size] = '\0';
  }
  return failure.code;
}

}  // namespace updater_game

extern "C" uint32_t updater_game_version(void) { return UPDATER_GAME_VERSION; }

extern "C" const char* updater_game_code_text(updater_game_code code) {
  switch (code) {
    case UPDATER_GAME_OK:
      return "ok";
    case UPDATER_GAME_RUNNING:
      return "the updater still works";
    case UPDATER_GAME_ERROR_ARGUMENTS:
      return "launch arguments incomplete, repeated, empty or malformed";
    case UPDATER_GAME_ERROR_NO_UPDATER:
      return "updater executable not found";
    case UPDATER_GAME_ERROR_STATUS:
      return "status file does not decode";
    case UPDATER_GAME_ERROR_DIED:
      return "updater ended without a result";
    case UPDATER_GAME_ERROR_SYSTEM:
      return "operating system call failed";
    case UPDATER_GAME_ERROR_USAGE:
      return "call does not fit the state";
  }
  return "unknown code";
}
