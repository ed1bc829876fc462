# Scans with the bundled base set as built: EICAR, ZIP, GZIP and TAR
# archives made by the real zip, gzip and tar and by Python's zipfile and
# tarfile, and mail messages.
find_program(VESTRA_ZIP zip REQUIRED)
find_program(VESTRA_GZIP gzip REQUIRED)
find_program(VESTRA_TAR tar REQUIRED)
# Debian's python3 (scripts/deps installs it) first: a version manager's
# shim on the path costs a second per start.
find_program(VESTRA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(VESTRA_PYTHON3 python3 REQUIRED)

# The set is signed with the programs' key, so these binaries trust it.
function(bundled_bases_test name)
  target_link_libraries(${name} PRIVATE engine_core)
  vestra_trust_key(${name} program)
  add_dependencies(${name} bundled_bases)
  target_compile_definitions(${name} PRIVATE
    VESTRA_BUNDLED_BASES="${VESTRA_BUNDLED_BASES}"
    VESTRA_ZIP="${VESTRA_ZIP}"
    VESTRA_GZIP="${VESTRA_GZIP}"
    VESTRA_TAR="${VESTRA_TAR}"
    VESTRA_PYTHON="${VESTRA_PYTHON3}"
    BASES_TEST_SCRIPTS="${CMAKE_CURRENT_LIST_DIR}")
endfunction()

vestra_add_test(bundled_bases_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/eicar_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_search_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gzip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tar_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_readers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_bounds_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_charset_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_yenc_crosscheck_test.cpp)
bundled_bases_test(bundled_bases_test)
# The cross-check of yEnc and xxencode runs the gateway's decoders too.
target_link_libraries(bundled_bases_test PRIVATE gateway_mime)

# The large cases (a bomb, 10,000 entries, the cross-checks against Python,
# the differential mutation test and the system's clean files) take minutes under the sanitizers:
# every store of emulated code passes through the emulator's allocating slow
# path.
find_program(VESTRA_UNZIP unzip REQUIRED)
# The mutation test's other readers.
find_program(VESTRA_BSDTAR bsdtar REQUIRED)
find_program(VESTRA_7Z 7z REQUIRED)
find_program(VESTRA_UNAR unar REQUIRED)
find_program(VESTRA_BUSYBOX busybox REQUIRED)
vestra_add_test(bundled_bases_large_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_large_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_crosscheck_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_crosscheck_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mail_bounds_large_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mutation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/benign_test.cpp
  TIMEOUT 2400
  ENVIRONMENT "ASAN_OPTIONS=malloc_context_size=2")
bundled_bases_test(bundled_bases_large_test)
