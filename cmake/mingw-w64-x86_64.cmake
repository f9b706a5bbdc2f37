# Cross-builds Quillon for 64-bit Windows with Debian's mingw-w64 (the posix
# thread flavour: the win32 one of GCC 12 has no std::thread or std::mutex).
# The libraries mingw has no Debian package for come from
# scripts/windows-deps.sh; pass its prefixes in CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILLON_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLON_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Headers and libraries only from the cross prefix and the dependency cache.
# The dependency prefixes are roots too, so their wx-config is found (and
# never the host's, which describes the GTK build).
set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the cross prefixes' .pc files only, never the host's.
set(quillon_pc_dirs /usr/${QUILLON_MINGW_TRIPLE}/lib/pkgconfig)
foreach(prefix ${CMAKE_PREFIX_PATH})
  list(APPEND quillon_pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" quillon_pc_dirs "${quillon_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${quillon_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# The C++ runtime, libgcc and winpthread go into each program, so a folder
# of Quillon's .exe files runs without mingw's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# ctest (and gtest_discover_tests) runs the cross-built programs under Wine,
# each build directory with a private prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
