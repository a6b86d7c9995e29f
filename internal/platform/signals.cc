#include "internal/platform/signals.h"

#include <utility>

#include "internal/platform/os.h"

namespace updater::platform {

namespace {

// Stands in when listening could not start: Stop has nothing to do.
class InertSignalListener final : public SignalListener {
 public:
  void Stop() override {}
};

}  // namespace

std::unique_ptr<SignalListener> SignalListener::Start(CancelFunc cancel) {
  if (auto listener = os::ListenForSignals(std::move(cancel))) return listener;
  return std::make_unique<InertSignalListener>();
}

SignalContext NotifyContext(const Context& parent) {
  auto [context, cancel] = Context::WithCancel(parent);
  return SignalContext{.context = context, .listener = SignalListener::Start(cancel)};
}

}  // namespace updater::platform
