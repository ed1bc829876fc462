# Foundation of the engine: file layer and temporary files, support and disk
# objects, property trees and their serializer. The signature check is its own
# library (engine_sign) so that the updater can link it without the rest.

add_library(engine_sign STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sign/check_file_sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/key_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/montgomery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/sha1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/sign_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/sign_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign/text_encoding.cpp
)
get_filename_component(vestra_foundation_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
target_include_directories(engine_sign PUBLIC ${vestra_foundation_root})

# The verification key built into a program is chosen when it is linked:
# engine_sign leaves sign_builtin_key() to one key library, and each
# executable gets the one its VESTRA_TRUSTED_KEY property names
# (vestra_trust_key in cmake/VestraTest.cmake):
#   program (the default)  the build's key (cmake/SignKey.cmake)
#   test                   the test key, whose private half is in tests/keys
#   none                   no key: the signing tool, which makes the build's key
# Libraries get none, so a program never inherits a key from a library.
add_library(engine_sign_program_key STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/sign/builtin_key.cpp)
target_include_directories(engine_sign_program_key PRIVATE ${vestra_foundation_root} ${VESTRA_PROGRAM_KEY_INCLUDE})
add_dependencies(engine_sign_program_key program_sign_key)

set(vestra_test_key_include ${CMAKE_CURRENT_BINARY_DIR}/generated/test_key)
file(READ ${CMAKE_CURRENT_LIST_DIR}/tests/keys/test-key.rec vestra_test_key_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vestra_test_key_bytes "${vestra_test_key_hex}")
file(CONFIGURE OUTPUT ${vestra_test_key_include}/engine/core/sign/builtin_key.inc
     CONTENT "constexpr uint8_t kBuiltinKey[228] = {${vestra_test_key_bytes}};\n")
add_library(engine_sign_test_key STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/sign/builtin_key.cpp)
target_include_directories(engine_sign_test_key PRIVATE ${vestra_foundation_root} ${vestra_test_key_include})

add_library(engine_sign_none_key STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/sign/no_builtin_key.cpp)
target_include_directories(engine_sign_none_key PRIVATE ${vestra_foundation_root})

set(vestra_key_role "$<IF:$<BOOL:$<TARGET_PROPERTY:VESTRA_TRUSTED_KEY>>,$<TARGET_PROPERTY:VESTRA_TRUSTED_KEY>,program>")
target_link_libraries(engine_sign INTERFACE
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:engine_sign_${vestra_key_role}_key>")

# Signing side: the signing tool and tests that sign data at run time.
add_library(engine_signer STATIC
  ${CMAKE_CURRENT_LIST_DIR}/signer/bignum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signer/signer.cpp
)
target_link_libraries(engine_signer PUBLIC engine_sign)

target_sources(engine_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file/file_layer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/mem_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/name_form.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/process_temp_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/sign_check_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/temp_file_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file/temp_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/disk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/efile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/plist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/ptree_alloc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/ptree_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/ptree_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/ptree_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/ptree_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/lz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ptree/serializer.cpp
)
target_link_libraries(engine_core PUBLIC engine_sign)

# The test key pair: its private half lives only under tests/.
set(VESTRA_TEST_SIGN_KEY "${CMAKE_CURRENT_LIST_DIR}/tests/keys/test-key" CACHE INTERNAL "Test key pair (BASE.key, BASE.rec)")

if(NOT BUILD_TESTING)
  return()
endif()

vestra_add_test(engine_sign_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sign_test.cpp
  LIBS engine_signer)
target_compile_definitions(engine_sign_test PRIVATE VESTRA_TEST_SIGN_KEY="${VESTRA_TEST_SIGN_KEY}")

vestra_add_test(engine_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/file_layer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/support_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/process_temp_folder_test.cpp
  LIBS engine_core engine_signer file_faults)
target_compile_definitions(engine_file_test PRIVATE VESTRA_TEST_SIGN_KEY="${VESTRA_TEST_SIGN_KEY}")

vestra_add_test(engine_ptree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ptree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/ptree_test_util.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/serializer_test.cpp
  LIBS engine_core)
