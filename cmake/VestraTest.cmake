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
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT ARG_TRUST)
    set(ARG_TRUST test)
  endif()
  vestra_trust_key(${name} ${ARG_TRUST})
endfunction()

# vestra_add_test(<name> SOURCES <files...> LIBS <targets...>
#                 [TRUST program|test] [TIMEOUT <seconds>] [ENVIRONMENT <var=value>...])
# One GoogleTest binary whose cases ctest discovers one by one (time-out 300 s
# a case unless given).
function(vestra_add_test name)
  cmake_parse_arguments(ARG "" "TRUST;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  vestra_add_test_program(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} TRUST ${ARG_TRUST})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
