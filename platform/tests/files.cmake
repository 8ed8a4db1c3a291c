# Files, folders and attributes; private-profile INI files (two writers in two processes).
qz_add_test(fs_tests LABEL unit SOURCES fs_test.cpp)
qz_add_test(ini_tests LABEL unit SOURCES ini_test.cpp)
