/*
 * Runs a ScopeGuard through a table of arm and disarm steps and counts how often its action has
 * run once the scope is left.
 */
#include "internal/base/scope_guard.h"

#include <gtest/gtest.h>

#include <functional>

namespace updater {
namespace {

TEST(ScopeGuard, UndoesOnTheWayOutOnlyWhileArmed) {
  struct Case {
    const char* label;
    Armed start;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*steps)(ScopeGuard<std::function<void()>>&);
    bool undone;
  };
  const Case cases[] = {
      {"armed", Armed::kYes, [](auto&) {}, true},
      {"disarmed", Armed::kYes, [](auto& guard) { guard.disarm(); }, false},
      {"made disarmed", Armed::kNo, [](auto&) {}, false},
      {"armed later", Armed::kNo, [](auto& guard) { guard.arm(); }, true},
      {"armed, then disarmed", Armed::kNo,
       [](auto& guard) {
         guard.arm();
         guard.disarm();
       },
       false},
  };
  for (const Case& c : cases) {
    int undone = 0;
    {
      ScopeGuard<std::function<void()>> guard([&] { ++undone; }, c.start);
      c.steps(guard);
    }
    // Read after the inner block, since the guard acts in its destructor; the exact count also
    // catches an action run twice.
    EXPECT_EQ(undone, c.undone ? 1 : 0) << c.label;
  }
}

}  // namespace
}  // namespace updater
