# Fails when PROGRAM, a game linked with the game library alone, needs a
# shared library of the updater's own (libcurl, OpenSSL, libzip, zlib): the
# game library must bring in nothing but the runtimes and the OS.
execute_process(COMMAND objdump -p ${PROGRAM} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "objdump -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
if(NOT needed MATCHES "libc\\.so")
  message(FATAL_ERROR "no NEEDED entries read from ${PROGRAM}: ${headers}")
endif()
foreach(entry ${needed})
  if(entry MATCHES "curl|ssl|crypto|zip|libz\\.|isal")
    message(FATAL_ERROR "${PROGRAM} needs a library of the updater's: ${entry}")
  endif()
endforeach()
message(STATUS "${needed}")
