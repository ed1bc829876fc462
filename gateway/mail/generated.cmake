# Messages the gateway writes itself: generated messages and delivery status
# notifications.
target_sources(gateway_mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/crlf_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notify_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dsn_message.cpp
)
target_link_libraries(gateway_mail PUBLIC template)

if(NOT BUILD_TESTING)
  return()
endif()

vestra_add_test(gateway_mail_generated_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/notify_message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/dsn_message_test.cpp
  LIBS gateway_mail)
target_compile_definitions(gateway_mail_generated_tests PRIVATE
  DSN_CHECK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/dsn_check.py"
  DSN_TEMPLATE_FILE="${PROJECT_SOURCE_DIR}/etc/templates/dsn.tpl")
