find_package(GTest REQUIRED)
include(GoogleTest)

# vantreska_library(NAME SOURCES ... DEPS ...): a module library with include/ as its public headers.
function(vantreska_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vantreska_test(NAME LABEL label SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
# Every test program joins the `unit_tests` or `all_tests` build target so scripts can build only tests.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
endif()
function(vantreska_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests with an X server of their own still share /tmp/.X11-unix, where the console lookup searches for
  # displays; they take turns.
  set(lock "")
  if(ARG_LABEL STREQUAL "x11")
    set(lock RESOURCE_LOCK x11)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock})
  if(ARG_LABEL STREQUAL "unit")
    add_dependencies(unit_tests ${name})
  endif()
endfunction()
