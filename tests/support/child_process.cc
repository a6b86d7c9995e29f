#include "tests/support/child_process.h"

#include <cstdlib>
#include <map>
#include <string>

#include "tests/support/child_process_os.h"

namespace updater::testing {
namespace {

std::map<std::string, ChildRole, std::less<>>& Roles() {
  static std::map<std::string, ChildRole, std::less<>> roles;
  return roles;
}

}  // namespace

bool RegisterChildRole(std::string_view name, ChildRole role) {
  return Roles().emplace(std::string(name), std::move(role)).second;
}

std::optional<int> RunChildRoleIfAsked(int argc, char** argv) {
  const char* name = std::getenv(kChildRoleVariable);
  if (name == nullptr) return std::nullopt;
  const auto role = Roles().find(std::string_view(name));
  // 125: the parent asked for something this binary cannot play.
  if (role == Roles().end() || !ApplyLimitsAsked()) return 125;
  return role->second(OwnArguments(argc, argv));
}

}  // namespace updater::testing
