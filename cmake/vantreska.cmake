find_package(GTest REQUIRED)
include(GoogleTest)

# Precompiled headers: Asio, OpenSSL and fmt are parsed once, in one shared precompiled header that every
# module library and test program reuses. GCC only: GCC skips a precompiled header it finds unusable and
# reads the headers instead, so a mismatch costs time, never correctness (clang would stop with an error). In
# the clang tree, unoptimised and instrumented, code generation outweighs parsing: a shared header there saved
# some files as much time as it cost others.
option(VANTRESKA_PCH "Share one precompiled header of Asio, OpenSSL and fmt" ON)
if(VANTRESKA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_package(fmt REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/vantreska_pch.cpp "// The owner of the shared precompiled header.\n")
  add_library(vantreska_pch OBJECT ${CMAKE_BINARY_DIR}/vantreska_pch.cpp)
  # The same usage requirements every module has through base, so that the header fits them all.
  target_link_libraries(vantreska_pch PRIVATE fmt::fmt Threads::Threads)
  target_precompile_headers(vantreska_pch PRIVATE
    <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp> <asio/io_context.hpp>
    <asio/ip/tcp.hpp> <asio/post.hpp> <asio/read.hpp> <asio/steady_timer.hpp> <asio/strand.hpp>
    <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp> <asio/write.hpp>
    <asio/experimental/as_tuple.hpp> <asio/experimental/deferred.hpp>
    <openssl/err.h> <openssl/evp.h> <openssl/ssl.h> <openssl/x509.h>
    <fmt/format.h>
    <algorithm> <atomic> <chrono> <expected> <filesystem> <functional> <memory> <mutex> <optional> <span> <string>
    <string_view> <thread> <variant> <vector>)
  # The test programs' own: the same headers and GoogleTest's, which every test file parses otherwise (gmock is
  # left out: no test uses it, and every file would pay for its templates).
  file(WRITE ${CMAKE_BINARY_DIR}/vantreska_test_pch.cpp "// The owner of the test programs' precompiled header.\n")
  add_library(vantreska_test_pch OBJECT ${CMAKE_BINARY_DIR}/vantreska_test_pch.cpp)
  target_link_libraries(vantreska_test_pch PRIVATE fmt::fmt Threads::Threads GTest::gtest)
  get_target_property(vantreska_pch_headers vantreska_pch PRECOMPILE_HEADERS)
  target_precompile_headers(vantreska_test_pch PRIVATE ${vantreska_pch_headers} <gtest/gtest.h>)
endif()

# Test code (test programs, their support libraries and precompiled header) is compiled at this optimisation
# level in an optimised tree, while the program's own libraries keep the build type's -O2: it compiles in far
# less time and the tests run about as fast. Empty compiles the tests like the program.
set(VANTRESKA_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation flags of the test code in RelWithDebInfo/Release trees")
set(vantreska_test_flags "")
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  separate_arguments(vantreska_test_flags UNIX_COMMAND "${VANTRESKA_TEST_OPTIMIZE}")
  # At -O1 GCC 12 reports Asio's coroutine frames (their own operator delete) and moved-from optionals in the
  # runtime's races as mismatched or uninitialised, falsely; the program's -O2 libraries keep both warnings.
  if(vantreska_test_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND vantreska_test_flags -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
endif()
if(TARGET vantreska_test_pch)
  target_compile_options(vantreska_test_pch PRIVATE ${vantreska_test_flags})
endif()

# Makes `name` reuse the shared precompiled header, when there is one.
function(vantreska_use_pch name)
  if(TARGET vantreska_pch)
    target_precompile_headers(${name} REUSE_FROM vantreska_pch)
  endif()
endfunction()

# Makes `name` test code: the test programs' optimisation level and precompiled header.
function(vantreska_test_code name)
  target_compile_options(${name} PRIVATE ${vantreska_test_flags})
  if(TARGET vantreska_test_pch)
    target_precompile_headers(${name} REUSE_FROM vantreska_test_pch)
  endif()
endfunction()

# vantreska_library(NAME [TEST_SUPPORT] SOURCES ... DEPS ...): a module library with include/ as its public
# headers. TEST_SUPPORT marks a library only test programs and benchmarks link (it is compiled as test code).
function(vantreska_library name)
  cmake_parse_arguments(ARG "TEST_SUPPORT" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_TEST_SUPPORT)
    target_link_libraries(${name} PUBLIC GTest::gtest)
    vantreska_test_code(${name})
    return()
  endif()
  vantreska_use_pch(${name})
  # The fuzzer's coverage goes where its targets' code is: the module libraries, not the test programs.
  if(VANTRESKA_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# vantreska_test(NAME LABEL label... SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
# Every test program joins the `unit_tests` or `all_tests` build target so scripts can build only tests.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
endif()
# The modules whose tests run under ThreadSanitizer; a ThreadSanitizer build makes only their tests.
set(VANTRESKA_TSAN_MODULES runtime tlsid agent peers)
if(VANTRESKA_TSAN)
  # Reports inside uninstrumented libraries that synchronise on their own; every test program links it,
  # and so does the program where tests run it.
  add_library(vantreska_tsan_suppressions OBJECT ${CMAKE_SOURCE_DIR}/testing/src/tsan_suppressions.cpp)
endif()
function(vantreska_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABEL;SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A ThreadSanitizer build makes and registers only the tests of VANTRESKA_TSAN_MODULES; the others stay
  # defined (their CMakeLists may still add to them) but are left out of the build and of ctest.
  set(registered TRUE)
  if(VANTRESKA_TSAN)
    file(RELATIVE_PATH module_path ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" module ${module_path})
    if(NOT module IN_LIST VANTRESKA_TSAN_MODULES)
      set(registered FALSE)
    endif()
  endif()
  if(registered)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Xlib's macros (None, Bool, Status) must not reach the other files of a batch.
  if("x11" IN_LIST ARG_LABEL)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(VANTRESKA_TSAN)
    target_link_libraries(${name} PRIVATE vantreska_tsan_suppressions)
  endif()
  vantreska_test_code(${name})
  if(NOT registered)
    return()
  endif()
  # Tests with an X server of their own still share /tmp/.X11-unix, where the console lookup searches for
  # displays; they take turns.
  set(lock "")
  if("x11" IN_LIST ARG_LABEL)
    set(lock RESOURCE_LOCK x11)
  endif()
  list(GET ARG_LABEL 0 first_label)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${first_label} TIMEOUT ${ARG_TIMEOUT} ${lock})
  # The discovery script splits a list in its properties into words; more labels are set once the tests are known.
  list(LENGTH ARG_LABEL label_count)
  if(label_count GREATER 1)
    set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_script} "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABEL}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
  endif()
  if("unit" IN_LIST ARG_LABEL)
    add_dependencies(unit_tests ${name})
  endif()
endfunction()
