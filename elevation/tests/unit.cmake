# qzUACWrapper.dll loaded from the staged package: the fixed ordinals, the NT 6 and protected-mode
# test, the LocalLow check, the shell-folder lookup, and every privileged export without a broker.
qz_add_test(qz_uac_wrapper_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/uac_wrapper_test.cpp
  LINK qzoutside)
# Declarations only: the test binds the staged module at run time, never links it.
target_include_directories(qz_uac_wrapper_tests PRIVATE ${PROJECT_SOURCE_DIR}/elevation/include)
add_dependencies(qz_uac_wrapper_tests qzUACWrapper)
