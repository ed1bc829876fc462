# The engine proper: record matching and detection names, the object scan,
# unpacking and archives, the flat core interface and the engine object.

target_sources(engine_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scan/names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/matcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/scan_internal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/object_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/object_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/scan_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/file_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/sector_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan/archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/core_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine/zum_av_engine.cpp
)

if(NOT BUILD_TESTING)
  return()
endif()

# Test modules of the scan: a format module with the entry points, a cure
# module, packers and archivers.
engine_assemble_modules(engine_scan_test_modules
  MODULES scan_format cure_rewrite toy_packer bomb_packer zip_stored loop_archive fault_extract fault_always
          endless_archive spin_extract spin_always write_bomb skip_entry two_entries)
add_dependencies(engine_scan_test_modules engine_test_modules)

find_program(VESTRA_ZIP zip REQUIRED)

vestra_add_test(engine_scan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/scan_names_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/scan_object_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/support/scan_bases.cpp
  LIBS engine_base_builder)
add_dependencies(engine_scan_test engine_scan_test_modules)
target_compile_definitions(engine_scan_test PRIVATE ENGINE_TEST_MODULE_DIR="${engine_module_dir}")

vestra_add_test(engine_object_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/engine_object_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/engine_containers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/engine_records_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/support/scan_bases.cpp
  LIBS engine_base_builder)
add_dependencies(engine_object_test engine_scan_test_modules)
target_compile_definitions(engine_object_test PRIVATE ENGINE_TEST_MODULE_DIR="${engine_module_dir}"
                                                      VESTRA_ZIP="${VESTRA_ZIP}"
                                                      VESTRA_TEST_SIGN_KEY="${VESTRA_TEST_SIGN_KEY}")
