# MIME structure parser and transfer-encoding codecs of gateway_mail.
target_sources(gateway_mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/mime_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_boundary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_filename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_quoted_printable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec_uuencode.cpp
)

if(NOT BUILD_TESTING)
  return()
endif()

vestra_add_test(gateway_mail_mime_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/mime_parser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mime_codecs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mime_filename_test.cpp
  LIBS gateway_mail)

# Cross-checks against Python's email, base64, binascii and quopri and against
# sharutils; the corpus is built at test time by tests/mime_corpus.py.
vestra_add_test(gateway_mail_mime_crosscheck_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mime_crosscheck_test.cpp
  LIBS gateway_mail)
target_compile_definitions(gateway_mail_mime_crosscheck_tests PRIVATE
  MIME_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}/tests")
