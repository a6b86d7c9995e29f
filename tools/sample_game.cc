// A stand-in for the game, for the tests and the demo, built on the game
// library (game/updater_game.hpp) for both sides of the updater.
//
// Started by the updater (with the launch arguments), it answers with a
// receipt the way a real game does once it reaches its menu. It can misbehave
// on request, so tests can show what the updater does then. The mode comes
// from SAMPLE_GAME_MODE, else from a file "sample-game.mode" in the working
// directory (the release's own directory), else "ready":
//   ready         report ready
//   never-ready   write nothing
//   wrong-token   report ready with another token
//   not-ready     a receipt with "ready":false
//   extra-member  a correct receipt with one member too many
//   oversized     a correct receipt padded with spaces to the read limit,
//                 then one byte more
// The modes whose receipt is never accepted keep running until the launch
// has ended (its launch directory is gone), as a game left at its menu does.
//   exit          exit at once with status 3
//   crash         abort at once, as a crash at start does
//   relaunch      a launcher: start this program again with the same
//                 arguments and end; the second one waits until the first
//                 has ended, a little longer still, and reports ready
// SAMPLE_GAME_DELAY_MS delays the receipt; SAMPLE_GAME_LINGER_MS keeps the
// game running after it (as a real game stays at its menu). SAMPLE_GAME_STARTED
// names a file the game creates first thing, to show that it was started.
// Started with no arguments at all (a plain start, as after a rollback or by
// the stable start), it writes its working directory to the file that
// SAMPLE_GAME_PLAIN names and ends.
// With SAMPLE_GAME_CHECK set, a game that reported ready then at once checks
// for an update, as the integration guide shows, with the updater
// SAMPLE_GAME_UPDATER and the gateway SAMPLE_GAME_GATEWAY, and writes what it
// printed to the file SAMPLE_GAME_CHECK names (whole, by a rename).
//
// Started by hand with --updater=PATH (and optionally --gateway=URL,
// --current=N), it checks for an update the way a game loop does: it prints
// each progress step and the result on standard output, and hands over to a
// "ready" release before it quits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "game/updater_game.hpp"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace {

// The most the updater reads of a receipt.
constexpr std::size_t kReceiptReadLimit = 196608;

std::string Mode() {
  if (const char* mode = std::getenv("SAMPLE_GAME_MODE")) return mode;
  std::ifstream file("sample-game.mode");
  std::string mode;
  if (file >> mode) return mode;
  return "ready";
}

std::chrono::milliseconds Milliseconds(const char* name) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value ? std::strtoll(value, nullptr, 10) : 0);
}

// The receipts no game following the protocol writes; the library writes only
// the correct one, so these go beside it by hand, replaced in one step too.
bool WriteWrongReceipt(const std::filesystem::path& path, const std::string& json) {
  const auto temporary = path.parent_path() / ".receipt-game";
  {
    std::ofstream out(temporary, std::ios::binary);
    if (!(out << json) || !out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

std::string Flag(const std::vector<std::string>& arguments, std::string_view name) {
  for (const auto& argument : arguments) {
    if (argument.starts_with(name)) return argument.substr(name.size());
  }
  return {};
}

// The update side, as a game loop would run it, printing on `out`.
int Update(const std::string& updater, const std::string& gateway, std::uint64_t current, std::ostream& out) {
  updater_game_update_options options = updater_game::UpdateOptions();
  options.updater = updater.c_str();
  options.current = current;
  options.gateway = gateway.c_str();
  updater_game_error error{};
  updater_game::Update update;
  if (updater_game::StartUpdate(options, update, error) != UPDATER_GAME_OK) {
    out << "error " << error.message << std::endl;
    return 1;
  }
  std::string last;
  while (true) {
    const int code = updater_game_update_poll(update.get(), &error);
    const updater_game_progress& step = *updater_game_update_progress(update.get());
    const std::string shown =
        std::string(step.state) + " " + std::to_string(step.downloaded) + " " + std::to_string(step.total);
    if (*step.state != '\0' && shown != last) out << "progress " << (last = shown) << std::endl;
    if (code < 0) {
      out << "error " << error.message << std::endl;
      return 1;
    }
    if (code == UPDATER_GAME_OK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a frame
  }
  const updater_game_result& result = *updater_game_update_result(update.get());
  out << "result " << result.state << " " << result.sequence << " " << result.message << std::endl;
  if (std::string_view(result.state) != "ready") return 0;
  if (updater_game_hand_over(updater.c_str(), result.sequence, &error) != UPDATER_GAME_OK) {
    out << "error " << error.message << std::endl;
    return 1;
  }
  return 0;
}

// Writes `text` to `path` whole, by a rename.
bool WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".part";
  {
    std::ofstream file(temporary, std::ios::binary);
    if (!(file << text) || !file.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  return !error;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The check a game makes right after it reported ready, written to `path`.
bool CheckAfterReady(const std::filesystem::path& path, std::uint64_t current) {
  std::ostringstream out;
  Update(Environment("SAMPLE_GAME_UPDATER"), Environment("SAMPLE_GAME_GATEWAY"), current, out);
  return WriteWhole(path, out.str());
}

// Parses `arguments` as the launch arguments, into `launch`.
bool Reparse(std::vector<std::string> arguments, updater_game::Launch& launch) {
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  updater_game_error error{};
  return updater_game::ParseLaunch(static_cast<int>(pointers.size()), pointers.data(), launch, error) ==
         UPDATER_GAME_OK;
}

constexpr std::string_view kRelaunchedBy = "--relaunched-by=";

// The launcher's part of "relaunch": the same program and arguments again,
// in the same directory, marked with this process's ID.
int Relaunch() {
  auto arguments = updater::platform::ProcessArguments();
  if (!arguments) return 1;
  arguments->push_back(std::string(kRelaunchedBy) + std::to_string(updater::platform::CurrentProcessId()));
  std::error_code error;
  const auto directory = std::filesystem::current_path(error);
  if (error) return 1;
  return updater::platform::StartDetached(*arguments, directory) ? 0 : 1;
}

// The relaunched game's part: the launcher has ended, and the updater has
// looked more than once in between, before the receipt comes.
void WaitForLauncher(const std::string& launcher) {
  const std::int64_t pid = std::strtoll(launcher.c_str(), nullptr, 10);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (updater::platform::ProcessExists(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void WaitWhileLaunching(const std::filesystem::path& receipt) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  std::error_code ignored;
  while (std::filesystem::exists(receipt.parent_path(), ignored) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The launch arguments come from the process's own command line, which on
  // Windows keeps every character of the receipt path (argv may not).
  updater_game_error error{};
  updater_game::Launch launch;
  if (updater_game::LaunchFromProcess(launch, error) != UPDATER_GAME_OK) {
    std::cerr << error.message << "\n";
    return 2;
  }
  const std::vector<std::string> arguments(argv, argv + argc);
  if (!launch) {
    if (arguments.size() == 1) {
      std::error_code ignored;
      const std::string plain = Environment("SAMPLE_GAME_PLAIN");
      const auto directory = std::filesystem::current_path(ignored);
      if (!plain.empty()) {
        return WriteWhole(std::filesystem::path(std::u8string(plain.begin(), plain.end())),
                          updater::platform::PathText(directory))
                   ? 0
                   : 1;
      }
      return 0;
    }
    if (Flag(arguments, "--updater=").empty()) {
      std::cerr << "usage: " << argv[0] << " --updater=PATH [--gateway=URL] [--current=N]\n"
                << "   or: " << argv[0] << " -- --managed-release=N --update-receipt=PATH --update-token=TOKEN\n";
      return 2;
    }
    const std::string current = Flag(arguments, "--current=");
    return Update(Flag(arguments, "--updater="), Flag(arguments, "--gateway="),
                  current.empty() ? 0 : std::strtoull(current.c_str(), nullptr, 10), std::cout);
  }

  if (const char* started = std::getenv("SAMPLE_GAME_STARTED")) std::ofstream(started).flush();
  std::string mode = Mode();
  if (mode == "exit") return 3;
  if (mode == "crash") std::abort();
  if (mode == "relaunch") {
    const std::string launcher = Flag(arguments, std::string(kRelaunchedBy));
    if (launcher.empty()) return Relaunch();
    WaitForLauncher(launcher);
    mode = "ready";
  }
  std::this_thread::sleep_for(Milliseconds("SAMPLE_GAME_DELAY_MS"));
  const std::string receipt_text = updater_game_launch_receipt(launch.get());
  const std::filesystem::path receipt(std::u8string(receipt_text.begin(), receipt_text.end()));
  // The token is plain hexadecimal, the same in every code page.
  std::string token = Flag(arguments, "--update-token=");
  if (mode == "wrong-token") {
    // The library reports the token it was given: give it another one.
    token[0] = token[0] == '0' ? '1' : '0';
    if (!Reparse({arguments[0], "--managed-release=" + std::to_string(updater_game_launch_sequence(launch.get())),
                  "--update-receipt=" + receipt_text, "--update-token=" + token},
                 launch)) {
      return 1;
    }
  }
  bool written = true;
  if (mode == "ready" || mode == "wrong-token") {
    written = updater_game_report_ready(launch.get(), &error) == UPDATER_GAME_OK;
    if (!written) std::cerr << error.message << "\n";
  } else if (mode == "not-ready") {
    written = WriteWrongReceipt(receipt, R"({"token":")" + token + R"(","ready":false})");
  } else if (mode == "extra-member") {
    written = WriteWrongReceipt(receipt, R"({"token":")" + token + R"(","ready":true,"menu":"main"})");
  } else if (mode == "oversized") {
    std::string padded = R"({"token":")" + token + R"(","ready":true})";
    padded.resize(kReceiptReadLimit, ' ');
    written = WriteWrongReceipt(receipt, padded + "x");
  } else if (mode != "never-ready") {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  if (!written) return 1;
  // A game whose receipt is never accepted stays at its menu as a real one
  // would, until the launch has ended (its directory, with the receipt, is
  // gone then), so that the updater sees it running.
  if (mode != "ready") WaitWhileLaunching(receipt);
  if (const std::string check = Environment("SAMPLE_GAME_CHECK"); !check.empty() && mode == "ready") {
    if (!CheckAfterReady(std::filesystem::path(std::u8string(check.begin(), check.end())),
                         updater_game_launch_sequence(launch.get()))) {
      return 1;
    }
  }
  std::this_thread::sleep_for(Milliseconds("SAMPLE_GAME_LINGER_MS"));
  return 0;
}
