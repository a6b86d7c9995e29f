// A stand-in for the game, for the tests and the demo. It accepts the launch
// arguments the updater passes, and answers with a receipt the way a real game
// does once it reaches its menu: written whole to a temporary file, then
// renamed over the receipt path.
//
// It can misbehave on request, so tests can show what the updater does then.
// The mode comes from SAMPLE_GAME_MODE, else from a file "sample-game.mode"
// in the working directory (the release's own directory), else "ready":
//   ready         write a correct receipt
//   never-ready   write nothing
//   wrong-token   a receipt with another token
//   not-ready     a receipt with "ready":false
//   extra-member  a correct receipt with one member too many
//   exit          exit at once with status 3
// SAMPLE_GAME_DELAY_MS delays the receipt; SAMPLE_GAME_LINGER_MS keeps the
// game running after it (as a real game stays at its menu).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/file.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

namespace {

struct Arguments {
  std::string release;
  std::filesystem::path receipt;
  std::string token;
};

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--") return std::nullopt;
  Arguments args;
  const std::pair<std::string_view, std::string*> prefixes[] = {
      {"--managed-release=", &args.release}, {"--update-token=", &args.token}};
  std::string receipt;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--update-receipt=")) {
      receipt = arg.substr(std::string_view("--update-receipt=").size());
      continue;
    }
    bool known = false;
    for (const auto& [prefix, value] : prefixes) {
      if (arg.starts_with(prefix)) {
        *value = arg.substr(prefix.size());
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  if (args.release.empty() || receipt.empty() || args.token.empty()) return std::nullopt;
  args.receipt = receipt;
  return args;
}

std::string Mode() {
  if (auto mode = updater::platform::GetEnvironment("SAMPLE_GAME_MODE")) return *mode;
  std::ifstream file("sample-game.mode");
  std::string mode;
  if (file >> mode) return mode;
  return "ready";
}

std::chrono::milliseconds Milliseconds(const char* name) {
  auto value = updater::platform::GetEnvironment(name);
  return std::chrono::milliseconds(value ? std::strtoll(value->c_str(), nullptr, 10) : 0);
}

bool WriteReceipt(const std::filesystem::path& path, const std::string& json) {
  namespace platform = updater::platform;
  const auto temporary = path.parent_path() / ".receipt-game";
  auto file = platform::File::CreateTruncate(temporary, 0600);
  if (!file) return false;
  auto bytes = std::as_bytes(std::span(json));
  if (!file->Write(bytes) || !file->Sync() || !file->Close()) return false;
  return platform::Replace(temporary, path).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArguments(argc, argv);
  if (!args) {
    std::cerr << "usage: " << argv[0]
              << " -- --managed-release=N --update-receipt=PATH --update-token=TOKEN\n";
    return 2;
  }
  const std::string mode = Mode();
  if (mode == "exit") return 3;
  std::this_thread::sleep_for(Milliseconds("SAMPLE_GAME_DELAY_MS"));

  const std::string pid = std::to_string(updater::platform::CurrentProcessId());
  std::string receipt;
  if (mode == "ready") {
    receipt = R"({"token":")" + args->token + R"(","ready":true,"pid":)" + pid + "}";
  } else if (mode == "wrong-token") {
    std::string other = args->token;
    other[0] = other[0] == '0' ? '1' : '0';
    receipt = R"({"token":")" + other + R"(","ready":true,"pid":)" + pid + "}";
  } else if (mode == "not-ready") {
    receipt = R"({"token":")" + args->token + R"(","ready":false,"pid":)" + pid + "}";
  } else if (mode == "extra-member") {
    receipt = R"({"token":")" + args->token + R"(","ready":true,"pid":)" + pid + R"(,"menu":"main"})";
  } else if (mode != "never-ready") {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  if (!receipt.empty() && !WriteReceipt(args->receipt, receipt)) return 1;
  std::this_thread::sleep_for(Milliseconds("SAMPLE_GAME_LINGER_MS"));
  return 0;
}
