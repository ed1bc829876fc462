# The key the programs trust: the verification key built into vestra, orvalle
# and the tools, and its private half, which signs the bundled base set and
# what the tests hand to the real programs.
#
#   no key given                  the build makes a key pair of its own, once,
#                                 in <build>/sign-key/ (the private half never
#                                 leaves that folder)
#   VESTRA_SIGN_PRIVATE_KEY       the operator's private key; its record is
#   (+ VESTRA_SIGN_KEY)           derived from it (and must equal
#                                 VESTRA_SIGN_KEY when that is given too)
#   VESTRA_SIGN_KEY alone         the programs carry that record; nothing in
#                                 the build can sign for them, so there is no
#                                 bundled set and no tests (BUILD_TESTING=OFF)
#
# The test key, whose private half is in the source tree, is never the
# programs' key: only test binaries carry it.
#
# Sets VESTRA_PROGRAM_KEY (the pair's path without .key/.rec: the tests sign
# with VESTRA_PROGRAM_KEY.key), VESTRA_PROGRAM_PRIVATE_KEY (empty with a
# record alone), VESTRA_PROGRAM_KEY_INCLUDE (include folder of the generated
# engine/core/sign/builtin_key.inc), VESTRA_PROGRAM_KEY_STAMP (that file, to
# depend on), and the target program_sign_key that makes them.

set(VESTRA_SIGN_KEY "" CACHE FILEPATH
    "Raw key record (signtool genkey BASE.rec) built into the programs; empty: the build's own key")
set(VESTRA_SIGN_PRIVATE_KEY "" CACHE FILEPATH
    "Private key (signtool genkey BASE.key) the programs' key comes from; it signs the bundled base set")

set(vestra_test_key ${PROJECT_SOURCE_DIR}/engine/core/tests/keys/test-key)
# Build folders configured before the build made its own key hold the test
# record as their key: they make their own now.
if(VESTRA_SIGN_KEY STREQUAL "${vestra_test_key}.rec")
  message(STATUS "VESTRA_SIGN_KEY named the test key; the build makes a key of its own instead")
  set_property(CACHE VESTRA_SIGN_KEY PROPERTY VALUE "")
endif()

# vestra_refuse_test_key(<variable> <test key file>): the test key's private
# half is public, so programs that trusted it would accept anything.
function(vestra_refuse_test_key variable test_file)
  set(file ${${variable}})
  if(NOT file)
    return()
  endif()
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${variable}: ${file} does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(SHA256 ${file} given)
  file(SHA256 ${test_file} test)
  if(given STREQUAL test)
    message(FATAL_ERROR "${variable} names the test key, whose private half is in the source tree: programs "
                        "that trust it accept what anyone signs. Leave it empty for a key of the build's own.")
  endif()
endfunction()
vestra_refuse_test_key(VESTRA_SIGN_KEY ${vestra_test_key}.rec)
vestra_refuse_test_key(VESTRA_SIGN_PRIVATE_KEY ${vestra_test_key}.key)

set(vestra_key_dir ${CMAKE_BINARY_DIR}/sign-key)
set(VESTRA_PROGRAM_KEY ${vestra_key_dir}/program)
set(VESTRA_PROGRAM_KEY_INCLUDE ${vestra_key_dir}/include)
set(VESTRA_PROGRAM_KEY_STAMP ${VESTRA_PROGRAM_KEY_INCLUDE}/engine/core/sign/builtin_key.inc)
file(MAKE_DIRECTORY ${vestra_key_dir})
file(CHMOD ${vestra_key_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

if(VESTRA_SIGN_PRIVATE_KEY)
  # The tests sign with <pair>.key: a link to the operator's key, no copy.
  file(CREATE_LINK ${VESTRA_SIGN_PRIVATE_KEY} ${VESTRA_PROGRAM_KEY}.key SYMBOLIC)
  set(VESTRA_PROGRAM_PRIVATE_KEY ${VESTRA_SIGN_PRIVATE_KEY})
  set(vestra_key_mode private)
elseif(VESTRA_SIGN_KEY)
  if(BUILD_TESTING)
    message(FATAL_ERROR "VESTRA_SIGN_KEY without VESTRA_SIGN_PRIVATE_KEY: the tests sign data for the programs "
                        "and need the private half. Give both, or configure with -DBUILD_TESTING=OFF.")
  endif()
  message(STATUS "Programs trust ${VESTRA_SIGN_KEY}; without its private key the build makes no bundled base set")
  file(REMOVE ${VESTRA_PROGRAM_KEY}.key)
  set(VESTRA_PROGRAM_PRIVATE_KEY "")
  set(vestra_key_mode record)
else()
  # A link left by an earlier configuration with an operator's key.
  if(IS_SYMLINK ${VESTRA_PROGRAM_KEY}.key)
    file(REMOVE ${VESTRA_PROGRAM_KEY}.key ${VESTRA_PROGRAM_KEY}.rec)
  endif()
  set(VESTRA_PROGRAM_PRIVATE_KEY ${VESTRA_PROGRAM_KEY}.key)
  set(vestra_key_mode own)
endif()

# vestra_add_sign_key_rules(): the target program_sign_key, once the folders
# are added. signtool is a product of this build, so the key is made when the
# build runs; made once, it stays (the command leaves unchanged files
# untouched).
function(vestra_add_sign_key_rules)
  if(NOT TARGET engine_sign)
    return()
  endif()
  if(NOT TARGET signtool)
    message(FATAL_ERROR "The programs' key is made with signtool: VESTRA_FOLDERS must name tools")
  endif()
  add_custom_command(OUTPUT ${VESTRA_PROGRAM_KEY_STAMP}
    COMMAND ${CMAKE_COMMAND} -DMODE=${vestra_key_mode} -DSIGNTOOL=$<TARGET_FILE:signtool> -DPAIR=${VESTRA_PROGRAM_KEY}
            -DPRIVATE=${VESTRA_SIGN_PRIVATE_KEY} -DRECORD=${VESTRA_SIGN_KEY} -DOUT=${VESTRA_PROGRAM_KEY_STAMP}
            -P ${PROJECT_SOURCE_DIR}/cmake/make_sign_key.cmake
    DEPENDS signtool ${PROJECT_SOURCE_DIR}/cmake/make_sign_key.cmake ${VESTRA_SIGN_PRIVATE_KEY} ${VESTRA_SIGN_KEY}
    COMMENT "Making the key the programs trust")
  add_custom_target(program_sign_key DEPENDS ${VESTRA_PROGRAM_KEY_STAMP})
endfunction()
