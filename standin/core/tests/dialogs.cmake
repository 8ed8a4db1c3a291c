# The stand-in dialogs (QzvUI, the selection result of QzvCertMng, the save dialog of
# OlvanePKIX_v4) and the screen lock (QzvScrLock), played by UI rules in a sandbox with a fresh
# test PKI made by qz-testpki.
set(_dlg ${CMAKE_CURRENT_SOURCE_DIR}/tests/dialogs)
qz_add_test(qzv_dialogs_tests LABEL unit
  SOURCES ${_dlg}/select_test.cpp ${_dlg}/dialogs_test.cpp
  LINK qzvcore qzplat OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_include_directories(qzv_dialogs_tests PRIVATE ${_dlg})
add_dependencies(qzv_dialogs_tests qz-testpki QzvUI QzvCertMng QzvScrLock OlvanePKIX_v4)
