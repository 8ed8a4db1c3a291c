# Mailslots: the in-process tests, and the tests that start other processes (the helper program,
# forked creators, a sender of another uid).

# Serves a mailslot until it is killed, or sends one message to one (helpers/mailslot_helper.cpp).
add_executable(mailslot_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/mailslot_helper.cpp)
target_link_libraries(mailslot_helper PRIVATE qzplat)
qz_target_warnings(mailslot_helper)

qz_add_test(mailslot_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailslot_test.cpp)
qz_add_test(mailslot_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mailslot_process_test.cpp)
target_compile_definitions(mailslot_process_tests PRIVATE
  QZ_MAILSLOT_HELPER="$<TARGET_FILE:mailslot_helper>")
add_dependencies(mailslot_process_tests mailslot_helper)
