# Foundation of the engine: file layer and temporary files, support and disk
# objects, property trees and their serializer. The signature check is its own
# library (engine_sign) so that the updater can link it without the rest.

# The verification key built into the programs: a raw key record of 228
# bytes, as "signtool genkey" writes it (BASE.rec). Tests use the test key.
set(VESTRA_SIGN_KEY "${CMAKE_CURRENT_LIST_DIR}/tests/keys/test-key.rec"
    CACHE FILEPATH "Raw key record (228 bytes) built in as the data-file verification key")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESTRA_SIGN_KEY})
file(READ ${VESTRA_SIGN_KEY} vestra_sign_key_hex HEX)
string(LENGTH "${vestra_sign_key_hex}" vestra_sign_key_length)
if(NOT vestra_sign_key_length EQUAL 456)
  message(FATAL_ERROR "VESTRA_SIGN_KEY (${VESTRA_SIGN_KEY}) must be a raw key record of 228 bytes "
                      "(made by signtool genkey with a 24-character identifier)")
endif()
# The test key's private half is in the source tree: a build that keeps it
# accepts data files anyone can sign. Tests and developers need it, so it
# stays the default, loudly.
file(READ ${CMAKE_CURRENT_LIST_DIR}/tests/keys/test-key.rec vestra_test_key_hex HEX)
if(vestra_sign_key_hex STREQUAL vestra_test_key_hex)
  message(WARNING "built with the TEST verification key; pass -DVESTRA_SIGN_KEY=<record> for production")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," vestra_sign_key_bytes "${vestra_sign_key_hex}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/engine/core/sign/builtin_key.inc
     CONTENT "constexpr uint8_t kBuiltinKey[228] = {${vestra_sign_key_bytes}};\n")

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
target_include_directories(engine_sign PUBLIC ${vestra_foundation_root}
                           PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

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

vestra_add_test(engine_sign_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sign_test.cpp
  LIBS engine_signer)
target_compile_definitions(engine_sign_test PRIVATE VESTRA_TEST_SIGN_KEY="${VESTRA_TEST_SIGN_KEY}")

vestra_add_test(engine_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/file_layer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/support_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/process_temp_folder_test.cpp
  LIBS engine_core engine_signer)
target_compile_definitions(engine_file_test PRIVATE VESTRA_TEST_SIGN_KEY="${VESTRA_TEST_SIGN_KEY}")

vestra_add_test(engine_ptree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ptree_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/ptree_test_util.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/serializer_test.cpp
  LIBS engine_core)
