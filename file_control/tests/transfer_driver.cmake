# The transfer driver: DataProcess with its progress dialog, worker thread, Cancel and results,
# in-process with scripted workers and UI rules (a loopback listener stands for a silent gateway).
qz_add_test(filectl_transfer_driver_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_driver_test.cpp
  LINK filectl_core)
