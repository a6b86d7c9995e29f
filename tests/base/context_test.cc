/*
 * Checks how a Context ends, by its cancel function, by its deadline or through its parent, and
 * what Done, Err and Wait report before and after. Each test builds its own contexts from
 * Background(), so the tests share no state. Waits that should be cut short get kPatience as their
 * limit, while waits meant to run out get a few milliseconds.
 */
#include "internal/base/context.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace updater {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass in a healthy run; a hang shows as a failure.
constexpr auto kPatience = 30s;

// Turns the optional error into plain text, so that a comparison made while the context still runs
// fails with "<running>" instead of reading an empty optional.
std::string ErrText(const Context& context) {
  auto err = context.Err();
  return err ? err->message() : "<running>";
}

TEST(ContextTest, BackgroundNeverEnds) {
  const Context background = Context::Background();
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Wait(1ms));
}

TEST(ContextTest, CancelEndsTheContextAndEveryCopyOnce) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  const Context copy = context;
  EXPECT_FALSE(copy.Done());
  cancel();
  // Cancelling twice must be harmless and leave the same error in place.
  cancel();
  EXPECT_EQ(ErrText(context), kContextCanceled);
  EXPECT_EQ(ErrText(copy), kContextCanceled);
  auto waited = copy.Wait(kPatience);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message(), kContextCanceled);
  EXPECT_EQ(waited->kind(), Error::Kind::kCancelled);
  // The message alone must lead back to the same kind that the error object carries.
  EXPECT_EQ(KindOfMessage(waited->message()), Error::Kind::kCancelled);
}

TEST(ContextTest, ADeadlineEndsTheContextWithItsOwnError) {
  auto [context, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // Holds only while the 20 ms have not passed, so no slow step belongs between making the context
  // and this check.
  EXPECT_FALSE(context.Done());
  auto waited = context.Wait(kPatience);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message(), kContextDeadlineExceeded);
  cancel();  // a later cancel does not change why it ended
  EXPECT_EQ(ErrText(context), kContextDeadlineExceeded);
}

TEST(ContextTest, EndingAParentEndsItsChildrenButNotTheOtherWayRound) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, kPatience);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Done while the rest of the tree still runs, to show that an end travels neither up to the
  // parent nor across to another child.
  cancel_sibling();
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  cancel_parent();
  EXPECT_EQ(ErrText(child), kContextCanceled);
  // Its own limit is 30 s away, so the cancel message shows that the end came down two levels from
  // the parent.
  EXPECT_EQ(ErrText(grandchild), kContextCanceled);

  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_EQ(ErrText(late), kContextCanceled) << "a child of an ended context starts ended";
}

TEST(ContextTest, AChildKeepsItsParentsEarlierDeadline) {
  auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = Context::WithTimeout(parent, kPatience);
  auto waited = child.Wait(kPatience);
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message(), kContextDeadlineExceeded);
  EXPECT_EQ(ErrText(parent), kContextDeadlineExceeded);
}

TEST(ContextTest, WaitEndsEarlyWhenAnotherThreadCancels) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // Cancels the parent while this thread waits on the child, so the wake-up has to cross both
  // threads and levels. The lambda holds its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  auto waited = child.Wait(kPatience);
  // Must come before ASSERT_TRUE, which returns on failure: destroying a thread that is still
  // joinable terminates the program.
  canceller.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message(), kContextCanceled);
  EXPECT_LT(Context::Clock::now() - start, kPatience);
}

TEST(ContextTest, WaitWithoutAnEndSleepsAndReportsNothing) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  const auto start = Context::Clock::now();
  EXPECT_FALSE(context.Wait(20ms));
  EXPECT_GE(Context::Clock::now() - start, 20ms);
}

TEST(ContextTest, CancelOutlivesItsContextHarmlessly) {
  CancelFunc cancel;
  {
    auto made = Context::WithCancel(Context::Background());
    // Only the cancel function is copied out; the pair, and the context in it, is destroyed at the
    // closing brace before the call.
    cancel = made.second;
  }
  cancel();
}

TEST(ContextTest, ManyThreadsCancelAndWaitAtOnce) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 8; ++i) {
    // The loop changes i, so each thread takes it by value. The other captures are references,
    // valid because the threads are joined before root and ended go away.
    threads.emplace_back([&, i] {
      auto [mine, cancel_mine] = Context::WithCancel(root);
      // Threads 0, 2, 4 and 6 end the root. A thread may create its child before or after that,
      // and Wait must report an end in both cases, which gives 8.
      if (i % 2 == 0) cancel_root();
      if (mine.Wait(kPatience)) ++ended;
      cancel_mine();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended, 8);
}

}  // namespace
}  // namespace updater
