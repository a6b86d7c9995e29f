/*
 * Sends real SIGINT and SIGTERM to the test process and checks that a running listener turns them
 * into a cancelled context or a callback, and that the default action is back once the listener is
 * stopped or destroyed. Cases that survive the signal wait for its effect, bounded by kPatience;
 * the fatal ones run in death-test children, since there the receiving process has to die.
 */
#include "internal/platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace updater::platform {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass on a healthy machine; a hang shows as a failure.
constexpr auto kPatience = 30s;

TEST(SignalsTest, ARealInterruptOrTerminateEndsTheContextInsteadOfTheProcess) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    auto [context, listener] = NotifyContext(Context::Background());
    ASSERT_FALSE(context.Done());
    ASSERT_EQ(::kill(::getpid(), signal_number), 0);
    auto err = context.Wait(kPatience);
    ASSERT_TRUE(err) << signal_number;
    EXPECT_EQ(err->message(), kContextCanceled);
    listener->Stop();
    // Stopping twice has to be harmless.
    listener->Stop();
  }
}

TEST(SignalListenerTest, EverySignalCallsCancelAndANewListenerStartsClean) {
  std::atomic<int> calls = 0;
  auto listener = SignalListener::Start([&] { ++calls; });
  // Standard signals do not queue: a SIGTERM sent while another is pending merges with it. Each
  // round therefore waits until its own call is counted before the next one is sent.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (calls < i && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  }
  listener->Stop();
  EXPECT_EQ(calls, 3);

  auto [context, second] = NotifyContext(Context::Background());
  EXPECT_FALSE(context.Wait(50ms)) << "a signal of the first listener reached the second";
  second->Stop();
}

// Listens, stops, then sends itself SIGTERM; returns only if that did not kill it.
void SignalAfterStop() {
  SignalContext notified = NotifyContext(Context::Background());
  notified.listener->Stop();
  ::kill(::getpid(), SIGTERM);
  ::sleep(10);
  ::_exit(0);
}

TEST(SignalListenerDeathTest, ASignalAfterStopEndsTheProcessAsByDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // If the signal were swallowed, the child would reach _exit(0) and fail the KilledBySignal
  // check.
  EXPECT_EXIT(SignalAfterStop(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalListenerDeathTest, AListenerDestroyedWithoutStopRestoresTheDefaultToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalListener::Start([] {}).reset();
        ::kill(::getpid(), SIGINT);
        ::sleep(10);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace updater::platform
