# Builds the integration guide's example (game/example.c) as a game's own
# project would, in WORK: against the game library installed from BUILD
# (cmake --install) through find_package and through pkg-config, and, when
# ADD_SUBDIRECTORY is set, with the project added from SOURCE. On Linux each
# example then runs (with no updater beside it, it reports that and ends
# well); a Windows example must import no DLL that Windows lacks.
# Arguments: SOURCE, BUILD, WORK, C_COMPILER, WINDOWS (bool), ADD_SUBDIRECTORY (bool).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD} --component game --prefix ${prefix})

set(example ${SOURCE}/game/example.c)
# A toolchain of the game's own: nothing of this project's Windows settings
# (its static flags and system libraries) reaches the game.
set(toolchain)
set(static)
if(WINDOWS)
  string(REGEX REPLACE "gcc(-posix)?$" "g++\\1" cxx ${C_COMPILER})
  set(toolchain -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${cxx}
                -DCMAKE_EXE_LINKER_FLAGS=-static)
  set(static -static)
endif()

set(programs)
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/game/outside -B ${WORK}/package -G Ninja -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLE=${example} ${toolchain})
run(${CMAKE_COMMAND} --build ${WORK}/package)
list(APPEND programs ${WORK}/package/example)

# pkg-config sees only the installed file.
file(GLOB_RECURSE pc_file ${prefix}/*/updater_game.pc)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")
execute_process(COMMAND pkg-config --cflags --libs updater_game RESULT_VARIABLE failed OUTPUT_VARIABLE flags
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(failed)
  message(FATAL_ERROR "pkg-config finds no updater_game in ${pc_dir}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -Wall -Werror ${example} -o ${WORK}/example-pc ${flags} ${static})
list(APPEND programs ${WORK}/example-pc)

if(ADD_SUBDIRECTORY)
  run(${CMAKE_COMMAND} -S ${SOURCE}/tests/game/outside -B ${WORK}/subdirectory -G Ninja -DCMAKE_BUILD_TYPE=Release
      -DUPDATER_SOURCE_DIR=${SOURCE} -DEXAMPLE=${example} ${toolchain})
  run(${CMAKE_COMMAND} --build ${WORK}/subdirectory)
  list(APPEND programs ${WORK}/subdirectory/example)
endif()

foreach(program IN LISTS programs)
  if(WINDOWS)
    execute_process(COMMAND objdump -p ${program}.exe OUTPUT_VARIABLE headers)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    if(NOT imports MATCHES "KERNEL32")
      message(FATAL_ERROR "no imports read from ${program}.exe: ${headers}")
    endif()
    if(imports MATCHES "libstdc|libgcc|winpthread|libwinpthread")
      message(FATAL_ERROR "${program}.exe needs a DLL Windows lacks: ${imports}")
    endif()
    message(STATUS "${program}.exe: ${imports}")
  else()
    run(${program})
    message(STATUS "${program} links and runs")
  endif()
endforeach()
