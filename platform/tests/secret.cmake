# The wiping text and byte types. Its own program: it replaces the global operator new and delete
# to look into every freed block.
qz_add_test(secret_tests LABEL unit SOURCES secret_test.cpp)
