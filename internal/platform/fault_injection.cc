#include "internal/platform/fault_injection.h"

// Compiled to nothing unless the build asks for fault injection.
#ifdef UPDATER_FAULT_INJECTION

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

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

// Steps may come from several threads (flushes beside an extraction).
std::atomic<bool> journaling{false};
std::mutex journal_mutex;
std::vector<JournalEntry> journal;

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

void Record(Step step, const std::filesystem::path& path, const std::filesystem::path& other,
            std::span<const std::byte> data, std::int64_t length) {
  if (!journaling.load()) return;
  JournalEntry entry{.step = step,
                     .path = path,
                     .other = other,
                     .data = std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                     .length = length};
  const std::lock_guard hold(journal_mutex);
  if (journaling.load()) journal.push_back(std::move(entry));
}

void StartJournal() {
  const std::lock_guard hold(journal_mutex);
  journal.clear();
  journaling = true;
}

std::vector<JournalEntry> StopJournal() {
  const std::lock_guard hold(journal_mutex);
  journaling = false;
  return std::exchange(journal, {});
}

}  // namespace updater::platform::fault

#endif  // UPDATER_FAULT_INJECTION
