# Tray icons, menus, popup menus and accelerators (qz/plat/tray.h, menu.h) and their UI rules.
qz_add_test(platform_tray_menu_tests LABEL unit
  SOURCES tray_menu_test.cpp
  LINK nlohmann_json::nlohmann_json)
