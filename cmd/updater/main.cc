// The updater program: keeps the game's installation current and starts new
// releases safely. See cmd/updater/app.h for what a run does.
#include <string>
#include <vector>

#include "cmd/updater/app.h"
#include "cmd/updater/deployment.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"

int main(int argc, char** argv) {
  updater::platform::SetUpProcess();
  // The process's own arguments keep every character on Windows, where argv
  // holds them in a code page; argv only if the system cannot give them.
  auto arguments = updater::platform::ProcessArguments();
  const std::vector<std::string> args = arguments ? std::move(*arguments) : std::vector<std::string>(argv, argv + argc);
  std::vector<const char*> pointers;
  for (const std::string& arg : args) pointers.push_back(arg.c_str());
  return updater::cmd::Run(pointers, {updater::kBuiltInReleaseKeys, updater::kDefaultGateway});
}
