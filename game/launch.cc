// The launch side: the three arguments the updater gives the game it starts,
// and the receipt the game writes back once it has reached its menu.

#include <charconv>
#include <memory>
#include <optional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "game/c_api.h"
#include "game/process.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

// What the updater passed to this start. Parse builds it only when all three values are present
// and not empty; the receipt path gets no further check. The caller owns it until
// updater_game_launch_free.
struct updater_game_launch {
  std::uint64_t sequence = 0;
  std::string receipt;
  std::string token;
};

namespace updater_game {
namespace {

constexpr std::string_view kReleaseArgument = "--managed-release";
constexpr std::string_view kReceiptArgument = "--update-receipt";
constexpr std::string_view kTokenArgument = "--update-token";
constexpr std::size_t kTokenLength = 48;
// The temporary file beside the receipt, moved over it once written whole.
constexpr std::string_view kReceiptTempPrefix = ".receipt-";

Error ArgumentError(std::string message) { return {UPDATER_GAME_ERROR_ARGUMENTS, std::move(message)}; }

// Strictly 48 lower-case hexadecimal digits. Loosening this would let a quote or backslash reach
// the receipt, where updater_game_report_ready inserts the token unescaped.
bool IsToken(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decimal digits only (no sign, no base prefix), within 64 bits.
std::optional<std::uint64_t> Sequence(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so "12x" yields 12 with `end` short
  // of the end and is refused; 18446744073709551616 overflows and sets `failed`.
  if (failed != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Has three outcomes: a null pointer when none of the arguments is present, an error when they are
// incomplete, repeated, empty or malformed, and otherwise a filled launch. Arguments with other
// names are passed over, so the game can have its own.
Expected<std::unique_ptr<updater_game_launch>> Parse(const std::vector<std::string_view>& arguments) {
  struct Found {
    std::string_view name;
    std::optional<std::string_view> value;
  };
  // The order matters: the checks below read the sequence, receipt and token as found[0], found[1]
  // and found[2].
  Found found[] = {{kReleaseArgument, {}}, {kReceiptArgument, {}}, {kTokenArgument, {}}};
  int seen = 0;
  // Starts at 1 to skip the program name.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    // Whole names only: "--update-tokens=x" is another argument, the game's own.
    const std::string_view written_name = argument.substr(0, argument.find('='));
    for (auto& [name, value] : found) {
      if (written_name != name) continue;
      // Equal sizes mean there was no "=", as in "--update-token abc" split over two arguments;
      // the value must be attached.
      if (written_name.size() == argument.size()) {
        return std::unexpected(ArgumentError("launch argument malformed: " + std::string(argument)));
      }
      if (value) return std::unexpected(ArgumentError("launch argument given twice: " + std::string(name) + "="));
      // Only the first "=" separates, so a receipt path may contain more of them. The view points
      // into the caller's text and is copied into the launch at the end.
      value = argument.substr(name.size() + 1);
      ++seen;
    }
  }
  // Not an error: the game was started without the updater, and the caller sees success with a
  // null launch.
  if (seen == 0) return nullptr;
  for (const auto& [name, value] : found) {
    if (!value) return std::unexpected(ArgumentError("launch argument missing: " + std::string(name) + "="));
    if (value->empty()) return std::unexpected(ArgumentError("launch argument empty: " + std::string(name) + "="));
  }
  auto launch = std::make_unique<updater_game_launch>();
  const auto sequence = Sequence(*found[0].value);
  if (!sequence) {
    return std::unexpected(ArgumentError("launch argument malformed: " + std::string(kReleaseArgument) + "=" +
                                         std::string(*found[0].value)));
  }
  if (!IsToken(*found[2].value)) {
    // Unlike the sequence error above, this message omits the value, which keeps the token out of
    // error output.
    return std::unexpected(ArgumentError("launch argument malformed: " + std::string(kTokenArgument) + "="));
  }
  launch->sequence = *sequence;
  launch->receipt = *found[1].value;
  launch->token = *found[2].value;
  return launch;
}

// Hands ownership to the C caller. A null result passes through as UPDATER_GAME_OK with `*launch`
// null; on an error `*launch` keeps the null its callers stored beforehand.
updater_game_code Finish(Expected<std::unique_ptr<updater_game_launch>> parsed, updater_game_launch** launch,
                         updater_game_error* error) {
  if (!parsed) return Fail(error, parsed.error());
  *launch = parsed->release();
  return UPDATER_GAME_OK;
}

}  // namespace
}  // namespace updater_game

using namespace updater_game;

extern "C" updater_game_code updater_game_launch_parse(int argc, char* const* argv, updater_game_launch** launch,
                                                       updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (launch == nullptr || (argv == nullptr && argc > 0) || argc < 0) {
      return Fail(error, Error{UPDATER_GAME_ERROR_USAGE, "updater_game_launch_parse: null argument"});
    }
    *launch = nullptr;
    std::vector<std::string_view> arguments(argv, argv + argc);
    return Finish(Parse(arguments), launch, error);
  });
}

extern "C" updater_game_code updater_game_launch_from_process(updater_game_launch** launch, updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (launch == nullptr) {
      return Fail(error, Error{UPDATER_GAME_ERROR_USAGE, "updater_game_launch_from_process: null argument"});
    }
    *launch = nullptr;
    // Must outlive the Parse call, which works on views into these strings.
    auto arguments = updater::platform::ProcessArguments();
    if (!arguments) return Fail(error, SystemError(arguments.error()));
    return Finish(Parse(std::vector<std::string_view>(arguments->begin(), arguments->end())), launch, error);
  });
}

extern "C" std::uint64_t updater_game_launch_sequence(const updater_game_launch* launch) {
  // Accepts the null launch of a game started by hand, so callers can pass the result on as their
  // current sequence unchecked.
  return launch ? launch->sequence : 0;
}

// The returned text belongs to the launch and is valid until it is freed.
extern "C" const char* updater_game_launch_receipt(const updater_game_launch* launch) {
  return launch ? launch->receipt.c_str() : "";
}

// Must be called in the game's own process, because the receipt carries the calling process's ID.
// The launch is not changed, so a failed report can be tried again.
extern "C" updater_game_code updater_game_report_ready(const updater_game_launch* launch, updater_game_error* error) {
  return Guarded(error, [&]() -> updater_game_code {
    if (launch == nullptr) return Fail(error, Error{UPDATER_GAME_ERROR_USAGE, "updater_game_report_ready: no launch"});
    // The record form the updater reads: members in this order, no white
    // space, no final line feed. The token is plain hexadecimal (checked when
    // parsed), so it needs no escaping.
    const std::string receipt = R"({"token":")" + launch->token + R"(","ready":true,"pid":)" +
                                std::to_string(updater::platform::CurrentProcessId()) + "}";
    const auto path = updater::platform::PathFromText(launch->receipt);
    // The receipt appears under its final name only once complete, so a reader polling for it does
    // not meet half a record.
    if (auto written =
            updater::WriteAtomically(path, receipt, kReceiptTempPrefix, updater::platform::Mode::kPrivateRecord);
        !written) {
      return Fail(error, SystemError(written.error()));
    }
    return UPDATER_GAME_OK;
  });
}

extern "C" void updater_game_launch_free(updater_game_launch* launch) { delete launch; }
