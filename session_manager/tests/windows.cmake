# Sesmond's own windows (settings, session list, session detail, about) and the window-open
# flags, run in process with the user played by a recording UI provider.
qz_add_test(sesmond_windows_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_test.cpp
  LINK sesmond_test_support OpenSSL::Crypto)
add_dependencies(sesmond_windows_tests QzvUI QzvCertMng OlvanePKIX_v4)
