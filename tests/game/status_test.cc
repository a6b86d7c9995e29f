// The game library's status reader against the updater's own decoder: on
// every one-byte change of the records the updater writes, both must accept
// the same texts with the same values, and refuse the same texts.

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "game/status.h"
#include "internal/releases/decode.h"
#include "internal/releases/encode.h"
#include "internal/store/records.h"

namespace updater {
namespace {

// What one reader made of a text: nothing, a progress or a result record.
using Verdict = std::variant<std::monostate, Progress, Result>;

Verdict Game(const std::string& text) {
  auto record = updater_game::DecodeStatus(text);
  if (!record) return {};
  if (const auto* progress = std::get_if<updater_game::ProgressRecord>(&*record)) {
    return Progress{.State = progress->state, .Downloaded = progress->downloaded, .Total = progress->total};
  }
  const auto& result = std::get<updater_game::ResultRecord>(*record);
  return Result{.State = result.state,
                .Directory = result.directory,
                .Sequence = result.sequence,
                .Build = result.build,
                .Entrypoint = result.entrypoint,
                .Message = result.message};
}

// The updater's decoder, told the shape by the game's rule (a result has a
// `sequence` member): each shape refuses the other's members, so a text that
// decodes as both is impossible and one that decodes as neither is refused.
Verdict Updater(const std::string& text) {
  Progress progress;
  Result result;
  const bool is_progress = releases::Decode(text, progress).has_value();
  const bool is_result = releases::Decode(text, result).has_value();
  EXPECT_FALSE(is_progress && is_result) << text;
  // A record without a state is no record to the game.
  if (is_progress && !progress.State.empty()) return progress;
  if (is_result && !result.State.empty()) return result;
  return {};
}

std::string Show(const Verdict& verdict) {
  if (const auto* progress = std::get_if<Progress>(&verdict)) return "progress " + releases::Encode(*progress);
  if (const auto* result = std::get_if<Result>(&verdict)) return "result " + releases::Encode(*result);
  return "refused";
}

TEST(StatusReader, AgreesWithTheUpdatersDecoderOnEveryOneByteChange) {
  const std::string records[] = {
      releases::Encode(Progress{.State = "downloading", .Downloaded = 1048576, .Total = 73400320}),
      releases::Encode(Result{.State = "ready",
                              .Directory = "/home/zo\xc3\xab/.config/QuellStorm/installations/beta/versions/12",
                              .Sequence = 12,
                              .Build = "2024.1-\xe6\x97\xa5",
                              .Entrypoint = "bin/game",
                              .Message = ""}),
      releases::Encode(
          Result{.State = "error", .Sequence = 0, .Message = "a \"quoted\" \\ message\n\t\x01 \xf0\x9f\x8e\xae"}),
  };
  int compared = 0;
  for (const std::string& record : records) {
    ASSERT_EQ(Show(Game(record)), Show(Updater(record)));
    ASSERT_FALSE(std::holds_alternative<std::monostate>(Game(record))) << record;
    for (std::size_t position = 0; position < record.size(); ++position) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string changed = record;
        changed[position] = static_cast<char>(byte);
        if (changed == record) continue;
        ++compared;
        EXPECT_EQ(Show(Game(changed)), Show(Updater(changed)))
            << "byte " << position << " set to " << byte << " in " << changed;
      }
    }
    // Cut short at every length, as a reader of a file being written would see it.
    for (std::size_t length = 0; length < record.size(); ++length) {
      const std::string cut = record.substr(0, length);
      EXPECT_EQ(Show(Game(cut)), Show(Updater(cut))) << cut;
    }
  }
  EXPECT_GT(compared, 50000);
}

}  // namespace
}  // namespace updater
