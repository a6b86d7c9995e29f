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
