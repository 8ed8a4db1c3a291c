# The automation runtime: strings, arrays, values and coercions; table-driven late-bound calls.
qz_add_test(com_types_tests LABEL unit SOURCES com_types_test.cpp)
qz_add_test(com_dispatch_tests LABEL unit SOURCES com_dispatch_test.cpp)
