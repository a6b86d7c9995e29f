// A release service too slow for the manifest's 15-second limit: prepare
// gives up when the limit strikes, not before and not much later, and the
// installed game is kept. Each case waits the limit out.

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "internal/service/client.h"
#include "tests/updater/hostile_service.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using HostileService = testing::HostileService;

// How long past the limit the updater may take to notice it and clean up.
constexpr auto kGrace = 1500ms;

TEST_F(HostileService, AManifestTrickledPastItsTimeLimitEndsWhenTheLimitStrikes) {
  service_->Publish(2);
  // 50 ms a byte: the envelope (some 700 bytes) would take half a minute.
  service_->server().Route(testing::ReleaseService::kManifestPath,
                           Reply{.body = service_->envelope(), .chunked = true, .piece = 1, .pause = 50ms});
  const auto outcome = ExpectRefused("trickled manifest", kContextDeadlineExceeded, kManifestTimeout + kGrace);
  EXPECT_GE(outcome.took, kManifestTimeout);
  std::cout << "trickled manifest: \"" << outcome.message << "\" after " << outcome.took.count() << " ms\n";
}

TEST_F(HostileService, AServiceThatNeverAnswersIsGivenUpWhenTheLimitStrikes) {
  service_->Publish(2);
  service_->server().Route(testing::ReleaseService::kManifestPath, Reply{.body = service_->envelope(), .delay = 60s});
  const auto outcome = ExpectRefused("silent service", kServiceUnavailable, kManifestTimeout + kGrace);
  EXPECT_GE(outcome.took, kManifestTimeout);
  std::cout << "silent service: \"" << outcome.message << "\" after " << outcome.took.count() << " ms\n";
}

}  // namespace
}  // namespace updater
