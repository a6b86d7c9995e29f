/*
 * Starts child processes for tests, either other programs or this test binary again in a
 * registered role. Run puts the role name and limits into the child's environment; in the child,
 * RunChildRoleIfAsked reads them back, applies the limits and calls the role. Roles must therefore
 * be registered before main asks for them.
 */
#include "tests/support/child_process.h"

#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/child_process_os.h"

namespace updater::testing {
namespace {

// A function-local static, so roles registered during static initialization of other source files
// find the map already built, whatever the order.
std::map<std::string, ChildRole, std::less<>>& Roles() {
  static std::map<std::string, ChildRole, std::less<>> roles;
  return roles;
}

// Started by the platform layer, or the test fails here and now.
platform::Child StartOrAbort(const std::vector<std::string>& argv, const platform::StartOptions& options) {
  auto child = platform::Child::Start(argv, options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << child.error().message();
    std::abort();
  }
  return std::move(*child);
}

platform::StartOptions StartOptionsOf(const std::filesystem::path& program, const ProgramOptions& options) {
  const auto stream = [](const std::filesystem::path& file) {
    return file.empty() ? platform::Stream::Caller() : platform::Stream::File(file);
  };
  platform::StartOptions start{.program = program,
                               .directory = options.cwd,
                               .environment = options.env,
                               .output = stream(options.out),
                               .error = stream(options.err),
                               .own_group = options.own_process_group};
  // A file path wins over a descriptor, and any descriptor from 0 up counts as given.
  if (options.err.empty() && options.err_descriptor >= 0)
    start.error = platform::Stream::OfHandle(options.err_descriptor);
  return start;
}

}  // namespace

bool RegisterChildRole(std::string_view name, ChildRole role) {
  // A name already taken keeps its first role, and the result is false.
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

// The role and the limits reach the child through its environment: this
// process's own, without any role of its own.
ChildProcess ChildProcess::Run(std::string_view role, const std::vector<std::string>& args, const ChildLimits& limits) {
  std::vector<std::string> environment;
  for (std::string& entry : OwnEnvironment()) {
    // Inherited entries are dropped, since with two of the same name getenv could find the old
    // one. The "=" spares variables whose names merely begin alike.
    if (entry.starts_with(std::string(kChildRoleVariable) + "=") ||
        entry.starts_with(std::string(kChildLimitsVariable) + "="))
      continue;
    environment.push_back(std::move(entry));
  }
  environment.push_back(std::string(kChildRoleVariable) + "=" + std::string(role));
  // No limits give "-1 0"; a 4096-byte limit with the signal ignored gives "4096 1", the form
  // ApplyLimitsAsked parses.
  environment.push_back(std::string(kChildLimitsVariable) + "=" + std::to_string(limits.file_size.value_or(-1)) + " " +
                        (limits.ignore_file_size_signal ? "1" : "0"));
  std::vector<std::string> argv = {OwnProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess(StartOrAbort(
      argv, {.environment = environment, .output = platform::Stream::Caller(), .error = platform::Stream::Caller()}));
}

std::int64_t SpawnProgram(const std::filesystem::path& program, const std::vector<std::string>& argv,
                          const ProgramOptions& options) {
  auto child = platform::Child::Start(argv, StartOptionsOf(program, options));
  if (!child) {
    ADD_FAILURE() << "cannot start " << program << ": " << child.error().message();
    return -1;
  }
  // Release takes the process out of the Child, whose destructor would otherwise end it on return;
  // waiting for it is now up to the caller.
  return std::move(*child).Release();
}

ChildProcess ChildProcess::Spawn(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                 const ProgramOptions& options) {
  return ChildProcess(StartOrAbort(argv, StartOptionsOf(program, options)));
}

ExitStatus ChildProcess::Wait() {
  auto ended = child_.Wait();
  // A failed wait gives code -1 with signal 0, while a child killed by a signal has code -1 and
  // that signal's number.
  if (!ended) return {};
  if (ended->signal != 0) return {.code = -1, .signal = ended->signal};
  return {.code = ended->code, .signal = 0};
}

void ChildProcess::WaitUntilEnded() { child_.WaitUntilEnded(); }

void ChildProcess::Kill() { child_.Kill(); }

}  // namespace updater::testing
