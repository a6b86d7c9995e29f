#ifndef UPDATER_INTERNAL_RELEASES_SAFE_PATH_H_
#define UPDATER_INTERNAL_RELEASES_SAFE_PATH_H_

#include <string_view>

namespace updater::releases {

// Whether `path` names a file inside a release: 1 to 239 bytes, no backslash,
// colon or NUL, and "/"-separated elements that are non-empty and neither "."
// nor "..". Nothing that passes can reach outside the directory it is joined to.
bool SafePath(std::string_view path);

}  // namespace updater::releases

#endif  // UPDATER_INTERNAL_RELEASES_SAFE_PATH_H_
