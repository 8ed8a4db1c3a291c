# Process-level tests, each in its own sandbox and network namespace: the command server over TCP
# in process, Sesmond.exe staged into the installation folder, and the test program that seeds
# sessions (built here, never staged).
qz_add_test(sesmond_server_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LINK sesmond_test_support)

add_executable(sesmond_seeded ${CMAKE_CURRENT_LIST_DIR}/seeded_main.cpp)
target_link_libraries(sesmond_seeded PRIVATE sesmond_test_support)
qz_target_warnings(sesmond_seeded)

qz_add_test(sesmond_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LINK sesmond_test_support)
target_compile_definitions(sesmond_process_tests PRIVATE
  QZ_SESMOND_SEEDED="$<TARGET_FILE:sesmond_seeded>")
add_dependencies(sesmond_process_tests sesmond_seeded ${_sm_modules})

# Many clients at once; scripts/tsan runs it under ThreadSanitizer.
qz_add_test(sesmond_stress_tests LABEL process TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp
  LINK sesmond_test_support)
