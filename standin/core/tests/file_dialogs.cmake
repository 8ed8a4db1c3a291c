# The utility library's file and folder dialogs (Do_GetFilePath, FolderBrowse), played by UI
# rules in a sandbox, directly in the core and through QzvUtil.dll.
qz_add_test(qzv_file_dialogs_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_dialogs/file_dialogs_test.cpp
  LINK qzvcore qzplat nlohmann_json::nlohmann_json)
add_dependencies(qzv_file_dialogs_tests QzvUtil)
