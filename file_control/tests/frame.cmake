# The control's frame: its pieces in a sandbox (unit), and the script object FileAccess with its
# module start and end, called in process through IDispatch in a sandbox with its own network
# namespace, so its notices meet no session manager but a scripted one.
qz_add_test(filectl_frame_unit_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_unit_test.cpp
  LINK filectl_core)

qz_add_test(filectl_file_access_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_access_test.cpp
  LINK filectl_core)
# One case stages the package and registers the module there.
add_dependencies(filectl_file_access_tests QzvFileCLT qz_regsvr QzvUtil QzvSSL OlvanePKIX_v4
  QorixIO_v20)
