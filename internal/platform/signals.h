#ifndef UPDATER_INTERNAL_PLATFORM_SIGNALS_H_
#define UPDATER_INTERNAL_PLATFORM_SIGNALS_H_

#include <memory>

#include "internal/base/context.h"

namespace updater::platform {

// Turns the interrupt and terminate requests of the OS (SIGINT and SIGTERM;
// console interrupt, break, close, log-off and shutdown events on Windows)
// into the end of a context, instead of the end of the process. One listener
// runs at a time in a process; `cancel` runs on a thread of the listener's
// own, never inside a signal handler.
class SignalListener {
 public:
  // Starts listening; every later request calls `cancel`.
  static std::unique_ptr<SignalListener> Start(CancelFunc cancel);
  virtual ~SignalListener() = default;
  // Stops listening and restores the default handling. Idempotent.
  virtual void Stop() = 0;
};

// A context that ends on an interrupt or terminate request, with the listener
// behind it (Stop it before a normal end).
struct SignalContext {
  Context context;
  std::unique_ptr<SignalListener> listener;
};
SignalContext NotifyContext(const Context& parent);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_SIGNALS_H_
