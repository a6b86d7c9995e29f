#include "internal/platform/fault_injection.h"

// Compiled to nothing unless the build asks for fault injection.
#ifdef UPDATER_FAULT_INJECTION

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/platform/path.h"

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

// The text of the planned errno, as the POSIX twin words an OS error.
std::optional<Error> Failure(Kind kind, std::string_view op, const std::filesystem::path& path,
                             const std::filesystem::path& other) {
  const int call = ++CallsOf(kind);
  if (!armed.load() || kind != plan.kind) return std::nullopt;
  if (call != plan.nth && !(plan.sticky && call > plan.nth)) return std::nullopt;
  struck = true;
  std::string message(op);
  message += ' ' + PathText(path);
  if (!other.empty()) message += ' ' + PathText(other);
  message += ": ";
  message += std::strerror(plan.error);
  return Error(std::move(message), plan.error == ENOENT ? Error::Kind::kNotFound : Error::Kind::kOther);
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
