# Cross build for 64-bit Windows with MinGW-w64 (posix threads), statically linked.
# The third-party libraries built by scripts/build-windows are found through CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: zlib would otherwise be taken as zlib1.dll through its import library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)

# Windows 10 API level: FILE_ID_INFO and the other declarations the file system needs.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# MinGW-w64 declares the thread-safe localtime_r and gmtime_r only on request (same value as winpthreads).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# GCC 12's libstdc++ trips its own -Wrestrict inside std::string at -O2 and above (GCC bug 105329): a false
# positive that would fail the warning-free build on code that is correct.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
# Executables import only KERNEL32 and msvcrt: the GCC runtime and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A walk may descend thousands of folder levels on one thread: 8 MiB of stack, as a Linux thread has, for every
# thread (std::thread goes through winpthreads with default attributes, which take this reserve of the
# image), instead of the linker's default reserve of 2 MiB.
add_link_options(LINKER:--stack,8388608)

# Third-party libraries cross-built by scripts/build-windows; searched like the MinGW-w64 system folder.
set(QUILLON_WINDOWS_PREFIX "" CACHE PATH "Install folder of the cross-built third-party libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_WINDOWS_PREFIX)
if(QUILLON_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QUILLON_WINDOWS_PREFIX})
endif()
