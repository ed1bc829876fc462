# Scans with the bundled base set as built: EICAR, ZIP and GZIP archives
# made by the real zip, gzip and Python's zipfile.
find_program(VESTRA_ZIP zip REQUIRED)
find_program(VESTRA_GZIP gzip REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

vestra_add_test(bundled_bases_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/eicar_test.cpp
  LIBS engine_core)
add_dependencies(bundled_bases_test bundled_bases)
target_compile_definitions(bundled_bases_test PRIVATE
  VESTRA_BUNDLED_BASES="${VESTRA_BUNDLED_BASES}"
  VESTRA_ZIP="${VESTRA_ZIP}"
  VESTRA_GZIP="${VESTRA_GZIP}"
  VESTRA_PYTHON="${Python3_EXECUTABLE}"
  BASES_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}")
