#include <windows.h>

#include "internal/platform/handle.h"

namespace updater::platform {

// Calls that fail give NULL or INVALID_HANDLE_VALUE, depending on the call.
bool Handle::valid() const { return value_ != kNone && value_ != 0; }

int Handle::Close() {
  if (!valid()) {
    value_ = kNone;
    return 0;
  }
  if (::CloseHandle(reinterpret_cast<HANDLE>(release())) == 0) return static_cast<int>(::GetLastError());
  return 0;
}

}  // namespace updater::platform
