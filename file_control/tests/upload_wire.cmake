# The upload's wire arithmetic and texts (pure functions).
qz_add_test(filectl_upload_wire_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_wire_test.cpp
  LINK filectl_core)
