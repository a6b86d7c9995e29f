// Whole files for the tests to read and write.
#ifndef UPDATER_TESTS_SUPPORT_FILES_H_
#define UPDATER_TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::testing {

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Makes `text` the whole content of `path`, creating the file when missing.
void WriteFile(const std::filesystem::path& path, std::string_view text);

}  // namespace updater::testing

#endif  // UPDATER_TESTS_SUPPORT_FILES_H_
