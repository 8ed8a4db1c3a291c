# The HTTP client (qz/plat/http.h): against a small server of the test and through a real proxy
# (tinyproxy, started by qz::testing::TinyProxy), in a sandbox with its own network namespace.
qz_add_test(platform_http_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  LINK nlohmann_json::nlohmann_json)
target_include_directories(platform_http_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
