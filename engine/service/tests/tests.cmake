# Tests of the engine service: the IPC and RPC pieces on their own, and the
# engine processes started for real with the test bases.
vestra_add_test(engine_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_units_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ipc_server_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/engine_processes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/skant_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/checked_objects_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/network_mode_test.cpp
          ${PROJECT_SOURCE_DIR}/engine/core/tests/support/scan_bases.cpp
  LIBS engine_service engine_base_builder file_faults)
add_dependencies(engine_service_test engine_scan_test_modules)
target_compile_definitions(engine_service_test PRIVATE ENGINE_TEST_MODULE_DIR="${PROJECT_BINARY_DIR}/engine/core/test_modules"
  FAKE_SCAN_DAEMON="${CMAKE_CURRENT_LIST_DIR}/fake_scan_daemon.py")
