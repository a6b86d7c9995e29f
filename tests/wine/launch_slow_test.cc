// Games that run on without reporting back under Wine: the launch waits out
// its whole 90-second receipt limit, then restores the previous release.

#include "tests/wine/wine_fixture.h"

namespace updater::testing {
namespace {

class SilentGame : public WineUpdate, public ::testing::WithParamInterface<const char*> {};

TEST_P(SilentGame, IsRolledBackAfterTheReceiptLimit) {
  ExpectLaunchFailure(
      GetParam(), [](const fs::path&) {}, "updated game did not reach its menu; previous installation restored", true);
}

INSTANTIATE_TEST_SUITE_P(Modes, SilentGame, ::testing::Values("never-ready", "wrong-token"), [](const auto& info) {
  std::string name = info.param;
  std::erase(name, '-');
  return name;
});

}  // namespace
}  // namespace updater::testing
