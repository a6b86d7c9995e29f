// The edge between the C interface and the C++ inside: errors become codes
// and messages, and no exception crosses into the caller's C code.
#ifndef UPDATER_GAME_C_API_H_
#define UPDATER_GAME_C_API_H_

#include <cstddef>
#include <exception>
#include <new>
#include <string_view>

#include "game/process.h"

namespace updater_game {

// Copies `text` into `out` (`size` bytes) with a final NUL, cut to fit at a
// UTF-8 character boundary.
void CopyText(char* out, std::size_t size, std::string_view text) noexcept;

// Fills `error` (when given) with `failure`, the message cut to fit at a
// character boundary, and returns its code.
updater_game_code Fail(updater_game_error* error, const Error& failure) noexcept;

// Runs `body`, turning an exception (only std::bad_alloc can arise) into an error value.
template <typename F>
updater_game_code Guarded(updater_game_error* error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Fail(error, Error{UPDATER_GAME_ERROR_SYSTEM, "out of memory"});
  } catch (const std::exception& e) {
    return Fail(error, Error{UPDATER_GAME_ERROR_SYSTEM, e.what()});
  }
}

}  // namespace updater_game

#endif  // UPDATER_GAME_C_API_H_
