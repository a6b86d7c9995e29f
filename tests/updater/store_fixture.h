#ifndef UPDATER_TESTS_UPDATER_STORE_FIXTURE_H_
#define UPDATER_TESTS_UPDATER_STORE_FIXTURE_H_

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/fs.h"
#include "internal/releases/manifest.h"
#include "internal/store/layout.h"
#include "internal/store/record_file.h"
#include "internal/store/records.h"
#include "internal/updater/updater.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"
#include "tests/support/temp_dir.h"

namespace updater::testing {

// One signed release as the store sees it.
struct Release {
  releases::Manifest manifest;
  std::string envelope;             // the signed bytes that active.json keeps
  std::filesystem::path directory;  // its version directory
};

// Entry names of `directory` in byte order; none when it cannot be listed.
inline std::vector<std::string> Names(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : platform::ListDirectory(directory).entries) names.push_back(entry.name);
  return names;
}

// An installation root in a fresh temporary directory and an Updater that
// trusts one fresh key.
// The root exists from construction on, so fixtures built on this one may
// use it in their member initialisers.
class StoreTest : public testing::TempDirTest {
 protected:
  StoreTest() {
    updater_.Root = root_;
    updater_.Platform = releases::kWindowsPlatform;
    updater_.Keys = key_.Keys();
  }

  // Release `sequence` whose archive hash is 64 times `hash_digit`, signed by `key`.
  Release MakeRelease(std::uint64_t sequence, char hash_digit, const SigningKey* key = nullptr) const {
    Release release;
    release.manifest = ValidManifest(releases::kWindowsPlatform, sequence);
    release.manifest.SHA256 = std::string(64, hash_digit);
    release.envelope = SignedManifest(key ? *key : key_, release.manifest);
    release.directory = root_ / kVersionsDirectory / (std::to_string(sequence) + "-" + std::string(16, hash_digit));
    return release;
  }

  // The version directory of `release` with its entry point in it.
  void Install(const Release& release) const {
    std::filesystem::create_directories(release.directory);
    WriteFile(release.directory / release.manifest.Entrypoint, "game");
  }

  void WriteActive(const record& active) const { ASSERT_TRUE(atomicJSON(root_ / kActiveFile, active)); }

  SigningKey key_;
  const std::filesystem::path root_ = dir();
  Updater updater_;
};

}  // namespace updater::testing

#endif  // UPDATER_TESTS_UPDATER_STORE_FIXTURE_H_
