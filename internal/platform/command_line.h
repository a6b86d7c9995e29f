#ifndef UPDATER_INTERNAL_PLATFORM_COMMAND_LINE_H_
#define UPDATER_INTERNAL_PLATFORM_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace updater::platform {

// The Windows command line (UTF-8) from which CommandLineToArgvW and the C
// runtime give back exactly `argv`. argv[0], a program path, is quoted
// whole: its parser takes it up to the next quote without escapes. The
// other arguments are quoted only when they must be, with the backslashes
// before a quote and at the end doubled. Part of the Win32 twin.
std::string QuoteCommandLine(const std::vector<std::string>& argv);

}  // namespace updater::platform

#endif  // UPDATER_INTERNAL_PLATFORM_COMMAND_LINE_H_
