# qzhost: the script language (unit) and the host driving a registered fixture object and its
# failures as a separate program in a sandbox (process).
qz_add_test(qzhost_script_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_test.cpp
  LINK qzhost_script)

qz_add_test(qzhost_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_process_test.cpp
  LINK nlohmann_json::nlohmann_json)
target_compile_definitions(qzhost_process_tests PRIVATE QZ_QZHOST="$<TARGET_FILE:qzhost>")
add_dependencies(qzhost_process_tests qzhost qz_regsvr QzFixtureCom)
