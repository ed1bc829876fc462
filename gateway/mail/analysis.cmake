# Mail analysis of gateway_mail: the engine bridge, the message analyzer with
# its part checks, copies and notifications.
target_sources(gateway_mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/check_status_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zume_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zume_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_retry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_envelopes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_analizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_analizer_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_analizer_notify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_analizer_envelope.cpp
)
target_link_libraries(gateway_mail PUBLIC gateway_config template)

# The bridge's engine in the daemon: the engine service's facade.
add_library(gateway_av_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/zum_engine_facade.cpp)
target_link_libraries(gateway_av_engine PUBLIC gateway_mail engine_service)

vestra_add_test(gateway_mail_analysis_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/analysis_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_bridge_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mail_analizer_test.cpp
  LIBS gateway_mail)
target_compile_definitions(gateway_mail_analysis_tests PRIVATE
  MAIL_CHECK_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/tests/dsn_check.py")
