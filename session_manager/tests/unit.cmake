# In-process tests of the core: the table, the record, SECOPTION, the configuration, the main
# thread's queue, the process-death procedure, and every command byte for byte over socket pairs.
add_library(sesmond_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/seed.cpp)
target_include_directories(sesmond_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(sesmond_test_support PUBLIC sesmond_core)
qz_target_warnings(sesmond_test_support)

qz_add_test(sesmond_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_info_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/secoption_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/process_death_test.cpp
  LINK sesmond_test_support)

qz_add_test(sesmond_command_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LINK sesmond_test_support qzvcore)
