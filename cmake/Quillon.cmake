# Build helpers shared by every package folder.
include_guard(GLOBAL)

if(WIN32)
  set(QUILLON_PLATFORM windows)
else()
  set(QUILLON_PLATFORM posix)
endif()

set(QUILLON_WARNINGS -Wall -Wextra)

# Where the programs are installed: the top of the Windows zip, <prefix>/bin on Linux.
include(GNUInstallDirs)
if(QUILLON_PLATFORM STREQUAL "windows")
  set(QUILLON_INSTALL_BINDIR .)
else()
  set(QUILLON_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
endif()

# The sanitizer flavours exist to run the tests: -O1 with line tables only (the reports still name every function,
# file and line) builds in half the time of -O2 -g.
if(QUILLON_SANITIZE STREQUAL "address")
  add_compile_options(-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILLON_SANITIZE STREQUAL "thread")
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(QUILLON_SANITIZE STREQUAL "fuzz")
  # libFuzzer's coverage instrumentation with AddressSanitizer and UndefinedBehaviorSanitizer on every library;
  # the fuzz targets themselves link libFuzzer's main (fuzz/CMakeLists.txt). Clang only.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLON_SANITIZE=fuzz needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  add_compile_options(-g1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT QUILLON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLON_SANITIZE must be address, thread, fuzz or empty, not '${QUILLON_SANITIZE}'")
endif()

find_package(Threads REQUIRED)

# quillon_library(NAME SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...])
# One static library per package folder; platform files are picked here, never by #ifdef in shared code.
function(quillon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(QUILLON_PLATFORM STREQUAL "windows")
    list(APPEND srcs ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${ARG_POSIX_SOURCES})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# quillon_wine_test(NAME TARGET [TIMEOUT seconds] [ENVIRONMENT VAR=value ...]): in the Windows cross build, a
# CTest test that runs the program TARGET under Wine (scripts/wine-check) in the Wine prefix of the package
# folder. Creating a prefix takes a while, so the tests of one folder share one, under a resource lock
# so that CTest never runs two of them at once: the runner's final wait covers every Wine process of the
# prefix, and two first runs would both set the prefix up.
function(quillon_wine_test name target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-check $<TARGET_FILE:${target}> ${prefix})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${prefix})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# quillon_test(NAME SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] [ENVIRONMENT VAR=value ...]
#              [WINDOWS]): a GoogleTest executable run by CTest, one CTest test per test case.
# Most tests exercise the POSIX layer and are built for POSIX only. WINDOWS builds the program in the Windows
# flavour too; the cross build runs it under Wine as one CTest test, since listing its cases at build time
# would start Wine once more for every program.
function(quillon_test name)
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "WINDOWS" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  set(srcs ${ARG_SOURCES})
  if(QUILLON_PLATFORM STREQUAL "windows")
    if(NOT ARG_WINDOWS)
      return()
    endif()
    list(APPEND srcs ${ARG_WINDOWS_SOURCES})
  else()
    list(APPEND srcs ${ARG_POSIX_SOURCES})
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QUILLON_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(QUILLON_PLATFORM STREQUAL "windows" AND CMAKE_CROSSCOMPILING)
    quillon_wine_test(${name} ${name} ENVIRONMENT ${ARG_ENVIRONMENT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
