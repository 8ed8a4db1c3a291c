# Threads, owner-recursive locks and named mutexes.

# Holds a named mutex for the tests (killed by them), and reports the creation fault hooks that the
# environment arms.
add_executable(named_mutex_helper helpers/named_mutex_helper.cpp)
target_link_libraries(named_mutex_helper PRIVATE qzplat)
qz_target_warnings(named_mutex_helper)

qz_add_test(sync_tests LABEL unit SOURCES sync_test.cpp)
qz_add_test(named_mutex_tests LABEL process SOURCES named_mutex_test.cpp)
foreach(t sync_tests named_mutex_tests)
  target_compile_definitions(${t} PRIVATE
    QZ_NAMED_MUTEX_HELPER="$<TARGET_FILE:named_mutex_helper>")
  add_dependencies(${t} named_mutex_helper)
endforeach()
