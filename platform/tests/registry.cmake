# The registry: values, keys and handles, the hive file form, two writer processes, and the
# qz_reg program (testsupport/qz_reg) run in a sandbox.
qz_add_test(registry_tests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp)
target_compile_definitions(registry_tests PRIVATE QZ_REG_TOOL="$<TARGET_FILE:qz_reg>")
add_dependencies(registry_tests qz_reg)
