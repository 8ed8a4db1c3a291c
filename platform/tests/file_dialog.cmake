# The open, save and folder dialogs and the common-dialog error state (qz/plat/file_dialog.h),
# played by UI rules in a sandbox.
qz_add_test(platform_file_dialog_tests LABEL unit
  SOURCES file_dialog_test.cpp
  LINK nlohmann_json::nlohmann_json)
