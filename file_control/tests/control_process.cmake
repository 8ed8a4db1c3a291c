# The control as pages and browsers meet it: qzhost driving "FileUpload.FileAccess" from a staged
# and registered package, and the control created in this process beside the real Sesmond.exe.
qz_add_test(filectl_control_process_tests LABEL process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_process_test.cpp
  LINK qzcommon nlohmann_json::nlohmann_json)
target_compile_definitions(filectl_control_process_tests PRIVATE QZ_QZHOST="$<TARGET_FILE:qzhost>")
# The control's headers only: the module itself is loaded from the staged package, never linked.
target_include_directories(filectl_control_process_tests PRIVATE
  $<TARGET_PROPERTY:filectl_core,INTERFACE_INCLUDE_DIRECTORIES>)
add_dependencies(filectl_control_process_tests qzhost qz_regsvr QzvFileCLT Sesmond QzvUtil QzvSSL
  QzvCertMng QzvUI OlvanePKIX_v4 QorixIO_v20 QorixASN_v20 QorixCrypto_v20 QorixPKC_v20
  QorixPKCS7_v20 QorixPKCS8_v20 QorixCSP_v20 QzvScrLock qzUACWrapper)
