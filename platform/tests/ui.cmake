# Message queues, windows, dialogs and the UI core (qz/plat/message.h, window.h, dialog.h, ui.h).
qz_add_test(platform_ui_tests LABEL unit
  SOURCES message_test.cpp dialog_test.cpp ui_test.cpp
  LINK nlohmann_json::nlohmann_json)
