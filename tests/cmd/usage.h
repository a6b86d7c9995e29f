// The usage text the updater's flags print, for the tests that compare it.
#ifndef UPDATER_TESTS_CMD_USAGE_H_
#define UPDATER_TESTS_CMD_USAGE_H_

#include <string>

namespace updater::testing {

// The usage of the program called `argv0` whose default gateway is `gateway`.
inline std::string Usage(const std::string& argv0, const std::string& gateway) {
  return "Usage of " + argv0 +
         ":\n"
         "  -action string\n"
         "    \tprepare, launch or start (default \"prepare\")\n"
         "  -current uint\n"
         "    \trunning publication sequence\n"
         "  -gateway string\n"
         "    \tpublic gateway origin (default \"" +
         gateway +
         "\")\n"
         "  -parent int\n"
         "    \told game PID\n"
         "  -platform string\n"
         "    \tdesktop platform\n"
         "  -retry\n"
         "    \tretry a failed launch explicitly\n"
         "  -sequence uint\n"
         "    \tselected publication sequence\n"
         "  -status string\n"
         "    \tprivate status file\n";
}

}  // namespace updater::testing

#endif  // UPDATER_TESTS_CMD_USAGE_H_
