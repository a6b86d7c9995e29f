/*
 * Turns failures into what a C caller can hold: a numeric code, and a message cut to fit the fixed
 * buffer in the caller's error struct.
 */
#include "game/c_api.h"

#include <algorithm>
#include <cstring>

namespace updater_game {

// `size` must be at least 1, since one byte is kept for the NUL and `size - 1` would wrap around
// at 0.
void CopyText(char* out, std::size_t size, std::string_view text) noexcept {
  std::size_t length = std::min(text.size(), size - 1);
  // Cut before a UTF-8 continuation byte, never inside a character.
  while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
    // With size 4 and "abé" (4 bytes), length starts at 3, on the second byte of "é"; it drops to
    // 2 and leaves "ab".
    --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

updater_game_code Fail(updater_game_error* error, const Error& failure) noexcept {
  if (error != nullptr) {
    error->code = failure.code;
    CopyText(error->message, sizeof error->message, failure.message);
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
  // C callers can pass any number, so values outside the enumeration get a text too, not a null
  // pointer.
  return "unknown code";
}
