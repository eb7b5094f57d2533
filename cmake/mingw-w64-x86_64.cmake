# Cross build for 64-bit Windows with MinGW-w64 from Linux. The -posix compilers
# are the ones whose C++ library has threads. Executables are linked statically
# so they need no MinGW DLLs, on a bare Windows or under Wine; the tests run
# under Wine through the emulator wrapper.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vantrel_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vantrel_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vantrel_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_vantrel_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_vantrel_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/e2e/windows/wine-run ABSOLUTE)
