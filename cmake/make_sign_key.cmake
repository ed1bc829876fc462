# Makes the key the programs trust (cmake -P, run by the build; see
# SignKey.cmake) and writes its record as the C++ array of builtin_key.inc.
#   -DMODE=own      a key pair of the build's own: PAIR.key and PAIR.rec, made
#                   once with "signtool genkey" and kept
#   -DMODE=private  PAIR.rec derived from PRIVATE ("signtool pubkey"); it must
#                   equal RECORD when that is given
#   -DMODE=record   RECORD as it is
# -DSIGNTOOL, -DPAIR, -DPRIVATE, -DRECORD, -DOUT (the .inc file). OUT is
# rewritten only when its text changes.

function(run_signtool)
  execute_process(COMMAND ${SIGNTOOL} ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "signtool ${ARGV0} failed (${rc})")
  endif()
endfunction()

if(MODE STREQUAL "own")
  if(NOT EXISTS ${PAIR}.key OR NOT EXISTS ${PAIR}.rec)
    # A 24-character identifier gives the 228-byte record the programs carry;
    # its first 22 characters name the key on signature lines.
    string(RANDOM LENGTH 11 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" suffix)
    run_signtool(genkey "vestra build ${suffix}" ${PAIR})
    message(STATUS "Made the build's own signature key: ${PAIR}.key (private) and ${PAIR}.rec")
  endif()
  set(record ${PAIR}.rec)
elseif(MODE STREQUAL "private")
  run_signtool(pubkey ${PRIVATE} ${PAIR})
  set(record ${PAIR}.rec)
  if(RECORD)
    file(SHA256 ${RECORD} given)
    file(SHA256 ${record} derived)
    if(NOT given STREQUAL derived)
      message(FATAL_ERROR "VESTRA_SIGN_KEY (${RECORD}) is not the record of VESTRA_SIGN_PRIVATE_KEY (${PRIVATE})")
    endif()
  endif()
elseif(MODE STREQUAL "record")
  set(record ${RECORD})
else()
  message(FATAL_ERROR "make_sign_key.cmake: unknown MODE '${MODE}'")
endif()

file(READ ${record} hex HEX)
string(LENGTH "${hex}" length)
if(NOT length EQUAL 456)
  message(FATAL_ERROR "${record} is not a raw key record of 228 bytes (signtool genkey with a 24-character "
                      "identifier makes one)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(CONFIGURE OUTPUT ${OUT} CONTENT "constexpr uint8_t kBuiltinKey[228] = {${bytes}};\n")
