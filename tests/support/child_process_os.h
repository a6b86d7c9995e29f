#ifndef UPDATER_TESTS_SUPPORT_CHILD_PROCESS_OS_H_
#define UPDATER_TESTS_SUPPORT_CHILD_PROCESS_OS_H_

#include <string>
#include <vector>

// What child_process.cc needs of each OS (child_process-posix.cc, child_process-win32.cc).
namespace updater::testing {

// The environment variable that carries ChildLimits to the child: "<file size or -1> <0 or 1>".
inline constexpr const char* kChildLimitsVariable = "UPDATER_TEST_CHILD_LIMITS";

// This process's arguments after the program name, as UTF-8.
std::vector<std::string> OwnArguments(int argc, char** argv);

// Sets on this process the limits its parent asked for; false when it cannot.
bool ApplyLimitsAsked();

// The path of this test binary, as UTF-8.
std::string OwnProgram();

// This process's environment, NAME=value each, as UTF-8.
std::vector<std::string> OwnEnvironment();

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_CHILD_PROCESS_OS_H_
