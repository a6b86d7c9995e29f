# The Windows build's tests, run under Wine through CMAKE_CROSSCOMPILING_EMULATOR:
# the lists of tests/CMakeLists.txt without the POSIX-only files. Included from
# tests/CMakeLists.txt.

# The helpers these tests use: temporary directories, signing, archives, child processes.
add_library(test_support STATIC
  support/files.cc support/temp_dir.cc support/signing.cc support/zip_builder.cc support/child_process.cc
  support/child_process-win32.cc
  ${CMAKE_SOURCE_DIR}/tools/release/signing.cc ${CMAKE_SOURCE_DIR}/tools/release/files.cc)
target_link_libraries(test_support PUBLIC updater_updater GTest::gtest shell32)
target_compile_definitions(test_support PUBLIC
  UPDATER_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  UPDATER_BINARY_DIR="${CMAKE_BINARY_DIR}")

# Listing the tests runs the binary: under Wine that happens when CTest runs,
# inside the prefix and server the test run set up, not at build time. The
# time-out only stops a hung test: under Wine every file call is a round trip to
# the single-threaded wineserver, and the 30,000-entry unpacking alone can take
# minutes on a shared machine.
function(windows_test_binary name label)
  add_executable(${name} ${ARGN} ${CMAKE_CURRENT_SOURCE_DIR}/test_main.cc)
  target_link_libraries(${name} PRIVATE updater_cmd test_support GTest::gtest)
  target_include_directories(${name} SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 1800 LABELS "${label}")
endfunction()

# Each area's list from tests/CMakeLists.txt, without the POSIX-only files.
foreach(area IN LISTS test_areas)
  set(files ${${area}_tests})
  if(files)
    list(REMOVE_ITEM files ${posix_only_tests})
  endif()
  updater_area_binaries(${area} windows_test_binary ${files})
endforeach()

# The program as Windows sees it, checked from the Linux side: manifest,
# version resource, subsystem, imports, and (given the Linux program built with
# the same settings) the same usage text.
set(UPDATER_LINUX_PROGRAM "" CACHE FILEPATH "The Linux updater, for comparing the usage text")
set(linux_program_args)
if(UPDATER_LINUX_PROGRAM)
  set(linux_program_args --linux-program ${UPDATER_LINUX_PROGRAM})
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME windows_executable
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/windows/exe_check.py
                 $<TARGET_FILE:updater> ${UPDATER_VERSION} --emulator ${CMAKE_CROSSCOMPILING_EMULATOR}
                 ${linux_program_args})
set_tests_properties(windows_executable PROPERTIES LABELS "windows")

# What the Linux build's Wine tests (tests/wine) run: the program for the test
# key, and a helper that acts from the Windows side (sets AppData, holds files
# open, ends processes).
updater_program(updater-testkeys "${UPDATER_TEST_KEYS}" "https://releases.quellstorm.invalid")
add_executable(windows-helper wine/windows_helper.cc)
target_link_libraries(windows-helper PRIVATE updater_platform shell32)
set_target_properties(windows-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A game's own project, cross-built with its own mingw-w64 toolchain, builds
# the example against the installed package and its pkg-config file.
add_test(NAME game_library_outside_project
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/outside_project -DC_COMPILER=${CMAKE_C_COMPILER}
                 -DWINDOWS=ON -DADD_SUBDIRECTORY=OFF -P ${CMAKE_CURRENT_SOURCE_DIR}/game/outside_project.cmake)
set_tests_properties(game_library_outside_project PROPERTIES LABELS "game")
