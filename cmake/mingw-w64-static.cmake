# Static libraries only: find_library and pkg_check_modules would otherwise
# prefer an import library (libz.dll.a), which makes the program need a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib "")
# What the static OpenSSL, libcurl (Schannel) and the runtime need from Windows.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -lwinmm -ladvapi32 -luser32")
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_C_STANDARD_LIBRARIES}")
