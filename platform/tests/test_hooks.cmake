# A unit compiled without the failure-injection hooks (as the demo's and staged builds are), to
# show that their variables are then ignored. -U after the build's -DQZ_TEST_HOOKS undoes it for
# this target only.
qz_add_test(test_hooks_off_tests LABEL unit SOURCES test_hooks_off_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/src/sync/fault_point.cpp)
target_include_directories(test_hooks_off_tests PRIVATE ${PROJECT_SOURCE_DIR}/platform/src)
target_compile_options(test_hooks_off_tests PRIVATE -UQZ_TEST_HOOKS)
