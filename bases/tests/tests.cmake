# Scans with the bundled base set as built: EICAR, ZIP and GZIP archives
# made by the real zip, gzip and Python's zipfile, and mail messages.
find_program(VESTRA_ZIP zip REQUIRED)
find_program(VESTRA_GZIP gzip REQUIRED)
# Debian's python3 (scripts/deps installs it) first: a version manager's
# shim on the path costs a second per start.
find_program(VESTRA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VESTRA_PYTHON3 python3 REQUIRED)

vestra_add_test(bundled_bases_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/eicar_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gzip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_crosscheck_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_test.cpp
  LIBS engine_core)
add_dependencies(bundled_bases_test bundled_bases)
target_compile_definitions(bundled_bases_test PRIVATE
  VESTRA_BUNDLED_BASES="${VESTRA_BUNDLED_BASES}"
  VESTRA_ZIP="${VESTRA_ZIP}"
  VESTRA_GZIP="${VESTRA_GZIP}"
  VESTRA_PYTHON="${VESTRA_PYTHON3}"
  BASES_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}")
