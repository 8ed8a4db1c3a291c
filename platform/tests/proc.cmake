# Processes and sockets: the tests and the child program they start.
add_executable(qz_proc_child ${CMAKE_CURRENT_LIST_DIR}/helpers/proc_child.cpp)
target_link_libraries(qz_proc_child PRIVATE qzplat)
qz_target_warnings(qz_proc_child)

qz_add_test(platform_proc_tests LABEL process SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_test.cpp)
target_compile_definitions(platform_proc_tests PRIVATE
  QZ_PROC_CHILD="$<TARGET_FILE:qz_proc_child>")
add_dependencies(platform_proc_tests qz_proc_child)

qz_add_test(platform_socket_tests LABEL process SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp
  LINK qzcommon)
