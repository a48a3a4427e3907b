# Cross-builds VYR for Windows x64 with Debian's mingw-w64 (posix threads, g++ 12).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DVYR_WIN_PREFIXES="/path/openssl;/path/curl;..."
#
# VYR_WIN_PREFIXES lists the install prefixes of the third-party libraries built for Windows
# (scripts/build-windows.sh builds them and passes the list). Everything links statically, so the
# programs need no DLL beyond the system's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VYR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VYR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VYR_MINGW}-windres)
set(CMAKE_AR ${VYR_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VYR_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The prefixes travel to try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VYR_WIN_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${VYR_MINGW} ${VYR_WIN_PREFIXES})
set(CMAKE_PREFIX_PATH ${VYR_WIN_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 is the oldest system the programs are made for.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# Static C and C++ runtimes and winpthreads: nothing to ship beside the executables.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The system libraries the static OpenSSL, curl and Asio need, last on every link line:
# sockets (AcceptEx lives in mswsock), the certificate store and the random source; then the
# usual Windows set.
set(VYR_WIN_LIBS "-lws2_32 -lmswsock -lcrypt32 -lbcrypt -lkernel32 -luser32 -lgdi32 -lwinspool")
string(APPEND VYR_WIN_LIBS " -lshell32 -lole32 -loleaut32 -luuid -lcomdlg32 -ladvapi32")
set(CMAKE_C_STANDARD_LIBRARIES "${VYR_WIN_LIBS}" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "${VYR_WIN_LIBS}" CACHE STRING "")

set(OPENSSL_USE_STATIC_LIBS TRUE)

# Test programs run, and list their tests, under wine.
find_program(VYR_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VYR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VYR_WINE})
endif()
