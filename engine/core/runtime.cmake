# Execution layer of base code (i386 guest over Unicorn), the link-module
# runtime of the engine core, and the loading of the base set.

target_sources(engine_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/runtime/guest_space.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/call_budget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/guest_heap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/module_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/symbols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/exec_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/linker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/module_call.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/callbacks_io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/line_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime/guest_printf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bases/base_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bases/base_set.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bases/base_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bases/unpack.cpp
)
target_link_libraries(engine_core PUBLIC vestra::unicorn)

# The base writer: base files, set lists and packed blocks, signed. One
# implementation for the base-building tool and the tests.
add_library(engine_base_writer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bases/writer/base_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bases/writer/signing.cpp)
target_link_libraries(engine_base_writer PUBLIC engine_signer)
target_include_directories(engine_base_writer PUBLIC ${PROJECT_SOURCE_DIR})

if(NOT BUILD_TESTING)
  return()
endif()

# Test modules: small i386 sources assembled into COFF objects at build time.
find_program(VESTRA_MINGW_AS i686-w64-mingw32-as REQUIRED)
set(engine_module_dir ${CMAKE_CURRENT_BINARY_DIR}/test_modules)
set(engine_module_sources ${CMAKE_CURRENT_LIST_DIR}/tests/modules)

# engine_assemble_modules(<target> MODULES <name>... [DWARF_MODULES <name>...])
# assembles tests/modules/<name>.s into <name>.o in the module folder; the
# DWARF ones carry debug information. <target> builds them all.
function(engine_assemble_modules target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MODULES;DWARF_MODULES")
  set(objects)
  foreach(module IN LISTS arg_MODULES arg_DWARF_MODULES)
    set(flags --32)
    if(module IN_LIST arg_DWARF_MODULES)
      list(APPEND flags --gdwarf-4)
    endif()
    set(source ${engine_module_sources}/${module}.s)
    set(object ${engine_module_dir}/${module}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${engine_module_dir}
      COMMAND ${VESTRA_MINGW_AS} ${flags} -o ${object} ${source}
      DEPENDS ${source}
      COMMENT "Assembling test module ${module}")
    list(APPEND objects ${object})
  endforeach()
  add_custom_target(${target} DEPENDS ${objects})
endfunction()

engine_assemble_modules(engine_test_modules
  MODULES io_module misc_io vwrite_module printf_long printf_star faults jump_outer jump_inner entries entries_partial
          link_cases dup_export unresolved secrel store_loop jump_loops
  DWARF_MODULES debug_info)
# And one in C, as the bundled modules are built: the data the compiler lays
# out (tables in functions, pointers in read-only data, jump tables).
include(${PROJECT_SOURCE_DIR}/cmake/LinkModules.cmake)
vestra_link_module(${engine_module_dir}/local_tables.o SOURCES ${engine_module_sources}/local_tables.c)
add_custom_target(engine_test_c_modules DEPENDS ${engine_module_dir}/local_tables.o)
add_dependencies(engine_test_modules engine_test_c_modules)

# The test base builder: the writer signing with the test key.
add_library(engine_base_builder STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/support/base_builder.cpp)
target_link_libraries(engine_base_builder PUBLIC engine_core engine_base_writer)
target_compile_definitions(engine_base_builder PRIVATE
  VESTRA_TEST_SIGN_KEY="${CMAKE_CURRENT_LIST_DIR}/tests/keys/test-key")

vestra_add_test(engine_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runtime_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/runtime_callbacks_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/call_budget_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/line_search_test.cpp
  LIBS engine_base_builder)
add_dependencies(engine_runtime_test engine_test_modules)
target_compile_definitions(engine_runtime_test PRIVATE ENGINE_TEST_MODULE_DIR="${engine_module_dir}")

vestra_add_test(engine_emulator_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/emulator_code_test.cpp
  LIBS vestra::unicorn)

vestra_add_test(engine_bases_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bases_unpack_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/bases_load_test.cpp
  LIBS engine_base_builder)
add_dependencies(engine_bases_test engine_test_modules)
target_compile_definitions(engine_bases_test PRIVATE ENGINE_TEST_MODULE_DIR="${engine_module_dir}")
