# Sesmond as a resident program, each case in its own sandbox and network namespace: a stale
# window of its class (qz_fakewin), process-death notices through the mailslot, the tray icon, the
# main window's messages from another process and the tray menu's windows played by a UI script.
qz_add_test(sesmond_resident_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resident_test.cpp
  LINK sesmond_test_support nlohmann_json::nlohmann_json)
target_compile_definitions(sesmond_resident_tests PRIVATE
  QZ_SESMOND_SEEDED="$<TARGET_FILE:sesmond_seeded>"
  QZ_FAKEWIN="$<TARGET_FILE:qz_fakewin>")
add_dependencies(sesmond_resident_tests sesmond_seeded qz_fakewin ${_sm_modules})
