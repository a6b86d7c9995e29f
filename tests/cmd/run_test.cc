// The program's Run in this process, with a key set the test signs with, so
// that an installed release can be set up and the prepare chain observed.
#include "cmd/updater/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/releases/encode.h"
#include "internal/releases/manifest.h"
#include "internal/store/records.h"
#include "tests/cmd/program.h"
#include "tests/support/signing.h"

namespace updater::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Nothing is expected to listen on port 1 of the loopback address, so a run that gets as far as a
// request fails without needing a network.
constexpr char kRefusingGateway[] = "https://127.0.0.1:1";

// Points XDG_CONFIG_HOME at a temporary directory, so the release that Install writes is the one
// the program finds. The variable belongs to the whole process, so two of these fixtures must not
// be alive at once.
class RunInProcess : public ::testing::Test {
 protected:
  RunInProcess() {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied, because the setenv below may invalidate the string getenv returned.
    if (old) saved_config_ = old;
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~RunInProcess() override {
    // An unset variable is not the same as an empty one: without a saved value it is removed
    // again.
    if (saved_config_) {
      setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }

  fs::path root() const { return dir_.path() / "QuellStorm" / "installations" / "beta"; }
  fs::path status() const { return dir_.path() / "status.json"; }

  // Installs a committed release of `sequence` and returns its version directory.
  fs::path Install(std::uint64_t sequence) const {
    const releases::Manifest manifest = testing::ValidManifest(releases::kWindowsPlatform, sequence);
    const fs::path version = root() / "versions" / (std::to_string(sequence) + "-" + manifest.SHA256.substr(0, 16));
    fs::create_directories(version);
    WriteFile(version / manifest.Entrypoint, "game");
    record active;
    active.Signed.data = testing::SignedManifest(key_, manifest);
    // Each call replaces active.json, so the latest sequence is the active one while earlier
    // version directories stay.
    WriteFile(root() / "active.json", releases::Encode(active));
    return version;
  }

  int Run(std::vector<std::string> args) const {
    args.insert(args.begin(), "updater");
    // Holds pointers into the strings of args, which must not change from here until the call
    // returns.
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    const std::string keys = key_.KeySetJSON();
    return cmd::Run(argv, {keys, kRefusingGateway});
  }

  TempDir dir_;
  std::optional<std::string> saved_config_;
  testing::SigningKey key_;
};

TEST_F(RunInProcess, NumbersReachTheRunMarkerAsWritten) {
  struct Case {
    std::uint64_t sequence;
    std::string current;
    std::string parent;
    std::string marker;
  };
  // The prefix picks the base and underscores only group digits: "010" is octal 8, and
  // 0b11_1110_1000 is 512+256+128+64+32+8 = 1000. The last parent is 2^32, one more than 32 bits
  // hold.
  const Case cases[] = {
      {8, "010", "010", ".run-8"},
      {16, "0x10", "+0x10", ".run-16"},
      {1000, "1_000", "0b11_1110_1000", ".run-1000"},
      {7, "0o7", "4_294_967_296", ".run-4294967296"},
  };
  for (const Case& c : cases) {
    const fs::path version = Install(c.sequence);
    EXPECT_EQ(Run({"-current", c.current, "-parent", c.parent, "-status", status().string()}), 0);
    EXPECT_TRUE(fs::exists(version / c.marker)) << c.marker;
    // Only the start is compared, since the rest of the message depends on how the connection
    // failed.
    EXPECT_EQ(ReadFile(status()).find(R"({"state":"error","sequence":0,"message":)"), 0u);
  }
}

TEST_F(RunInProcess, FailedRegistrationWritesTheFixedRecordAndSkipsPrepare) {
  const fs::path version = Install(9);
  fs::create_directory(version / ".run-4242");  // a marker that cannot be written
  EXPECT_EQ(Run({"-current=9", "-parent=4242", "-status", status().string()}), 0);
  // A prepare that had run would have left its own gateway error here, so the exact text also
  // shows it was skipped.
  EXPECT_EQ(ReadFile(status()),
            R"({"state":"error","sequence":0,"message":"Could not protect the running installation."})");
  // Without a status file the run ends the same way and writes nothing.
  fs::remove(status());
  EXPECT_EQ(Run({"-current=9", "-parent=4242"}), 0);
  EXPECT_FALSE(fs::exists(status()));
}

TEST_F(RunInProcess, NoMarkerForAnotherSequenceOrWithoutParent) {
  const fs::path version = Install(5);
  EXPECT_EQ(Run({"-current=4", "-parent=77"}), 0);
  EXPECT_EQ(Run({"-current=5", "-parent=-77"}), 0);
  EXPECT_EQ(Run({"-current=5", "-parent=0"}), 0);
  // The one entry is the game file from Install; a marker from any of the three runs would make it
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(version), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace updater::cmd
