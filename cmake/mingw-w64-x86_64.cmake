# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for std::thread).
# The engine, dravolin-cli.exe and the engine's tests; their programs run under wine
# (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and gtest_discover_tests work unchanged.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(DRAVOLIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DRAVOLIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DRAVOLIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DRAVOLIN_MINGW_TRIPLET}-windres)

# Libraries built for this target (googletest, nlohmann-json's headers: scripts/mingw-deps.sh).
# The host's /usr/include must never be searched: its glibc headers do not fit this target.
set(DRAVOLIN_MINGW_DEPS "" CACHE PATH "Prefix of the libraries built for mingw-w64")
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVOLIN_MINGW_TRIPLET} ${DRAVOLIN_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained programs: the C++ runtime and winpthread linked in, no DLLs to ship or to find.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(DRAVOLIN_WINE wine)
if(DRAVOLIN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DRAVOLIN_WINE})
endif()
