#include "internal/platform/fault_injection.h"

// Compiled to nothing unless the build asks for fault injection.
#ifdef UPDATER_FAULT_INJECTION

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace updater::platform::fault {
namespace {

// A test arms the plan while no platform call runs, so the plan itself needs
// no lock; the counters are atomic because threads of the test may call in.
Plan plan;
std::atomic<bool> armed{false};
std::atomic<bool> struck{false};
std::atomic<int> calls[std::size(kKinds)];

std::atomic<int>& CallsOf(Kind kind) { return calls[static_cast<std::size_t>(kind)]; }

}  // namespace

bool Fails(Kind kind) {
  const int call = ++CallsOf(kind);
  if (!armed.load() || kind != plan.kind) return false;
  if (call != plan.nth && !(plan.sticky && call > plan.nth)) return false;
  struck = true;
  errno = plan.error;
  return true;
}

void Arm(const Plan& next) {
  armed = false;
  plan = next;
  for (auto& count : calls) count = 0;
  struck = false;
  armed = true;
}

void Disarm() { armed = false; }

bool Struck() { return struck.load(); }

int Calls(Kind kind) { return CallsOf(kind).load(); }

}  // namespace updater::platform::fault

#endif  // UPDATER_FAULT_INJECTION
