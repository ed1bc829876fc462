# How tests are built and registered. Every GoogleTest binary is made by
# vestra_add_test and its cases are discovered one by one; a test that drives
# real programs or peers (a script, or a test binary run inside a wrapper such
# as a network namespace) is registered with add_test. Test binaries trust the
# test key; the programs trust the build's own key (cmake/SignKey.cmake).

# Test code compiles without optimisation, whatever the build's level: it is
# two thirds of the compile time of a build with tests (a sanitizer compile of
# a large test file takes 15 s at -O0 against 38 s at -O1) and none of the
# product's. The product's own code keeps the build's level, so what the tests
# check is the code as it ships.
function(vestra_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# The GoogleTest and GoogleMock headers, which every test file parses, are
# precompiled once and used by every test program: a third of the compile
# time of a test file at -O0. Off where a compiler launcher (ccache) is set:
# it caches no compile that uses a precompiled header unless told to be
# sloppy about it, and a cached compile is quicker still.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(vestra_test_pch_default OFF)
else()
  set(vestra_test_pch_default ON)
endif()
option(VESTRA_TEST_PCH "Precompile the GoogleTest headers for the test programs" ${vestra_test_pch_default})

function(vestra_test_headers target)
  if(NOT VESTRA_TEST_PCH)
    return()
  endif()
  if(NOT TARGET vestra_test_pch)
    # Compiled like the test programs, so that they can use what it makes;
    # CMake precompiles only for a target with a source of its own.
    set(source ${CMAKE_BINARY_DIR}/vestra_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled headers of the test programs.\n")
    add_library(vestra_test_pch OBJECT ${source})
    vestra_test_code(vestra_test_pch)
    target_link_libraries(vestra_test_pch PRIVATE GTest::gmock GTest::gtest Threads::Threads)
    target_precompile_headers(vestra_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vestra_test_pch)
endfunction()

# vestra_trust_key(<target> program|test|none): the verification key built
# into the executable <target> (see engine/core/foundation.cmake). A test
# binary that checks what the programs check (the bundled base set, or data
# it hands to a real program) trusts the programs' key.
function(vestra_trust_key target role)
  if(NOT role MATCHES "^(program|test|none)$")
    message(FATAL_ERROR "vestra_trust_key(${target}): unknown key '${role}'")
  endif()
  set_property(TARGET ${target} PROPERTY VESTRA_TRUSTED_KEY ${role})
endfunction()

# vestra_add_test_program(<name> SOURCES <files...> LIBS <targets...>
#                         [TRUST program|test])
# A GoogleTest binary that a test registered with add_test runs.
function(vestra_add_test_program name)
  cmake_parse_arguments(ARG "" "TRUST" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vestra_test_code(${name})
  vestra_test_headers(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TRUST)
    set(ARG_TRUST test)
  endif()
  vestra_trust_key(${name} ${ARG_TRUST})
endfunction()

# How ctest shares the machine between tests when it is given a resource file
# (scripts/test writes one; without it ctest ignores these properties and runs
# as many tests at once as -j says). A test that keeps a core busy while it
# runs holds a slot of the resource "core": every GoogleTest case, and what
# vestra_core_test marks. A test of real programs that spends nearly all its
# time waiting on them (time-outs, retries, peers) holds a slot of "waits"
# instead (vestra_waiting_test), so that several of them run beside the tests
# that hold the cores; its <seconds> (its time on two idle cores) lets ctest
# start the longest first, so that they do not end the run alone.
function(vestra_core_test)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS core:1)
endfunction()

function(vestra_waiting_test test seconds)
  set_tests_properties(${test} PROPERTIES RESOURCE_GROUPS waits:1 COST ${seconds})
endfunction()

# vestra_add_test(<name> SOURCES <files...> LIBS <targets...>
#                 [TRUST program|test] [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...])
# One GoogleTest binary whose cases ctest discovers one by one (time-out 300 s
# a case unless given), each holding a core.
function(vestra_add_test name)
  cmake_parse_arguments(ARG "" "TRUST;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  vestra_add_test_program(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} TRUST ${ARG_TRUST})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT} RESOURCE_GROUPS core:1)
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
