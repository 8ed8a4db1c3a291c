# The loopback server shared by the local command servers.
qz_add_test(platform_loopback_server_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/loopback_server_test.cpp
  LINK qzcommon)
