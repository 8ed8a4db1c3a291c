# Windows across processes: the peer program and the tests that start it.
add_executable(qz_win_peer ${CMAKE_CURRENT_LIST_DIR}/helpers/win_peer.cpp)
target_link_libraries(qz_win_peer PRIVATE qzplat)
qz_target_warnings(qz_win_peer)

qz_add_test(platform_window_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_process_test.cpp)
target_compile_definitions(platform_window_process_tests PRIVATE
  QZ_WIN_PEER="$<TARGET_FILE:qz_win_peer>")
add_dependencies(platform_window_process_tests qz_win_peer)
