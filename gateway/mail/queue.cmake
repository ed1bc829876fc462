# The mail queue: folders, envelopes and their files, the queue itself, task
# temporary files and mail dates.
target_sources(gateway_mail PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/durable_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recipient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_id.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_recover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_wakeups.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spare_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/removals_after_flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/temp_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mail_date.cpp
)

if(NOT BUILD_TESTING)
  return()
endif()

vestra_add_test(gateway_mail_queue_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/dir_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/envelope_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/queue_crash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/temp_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mail_date_test.cpp
  LIBS gateway_mail)
