#include "internal/releases/safe_path.h"

#include <cstddef>

namespace updater::releases {
namespace {
constexpr std::size_t kMaxPathLength = 239;
}  // namespace

// The same as "clean, relative, and not climbing out": every element between
// the separators is non-empty and neither "." nor "..".
bool SafePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace updater::releases
