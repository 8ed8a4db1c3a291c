# The stand-in's settings: the configuration file "conf\QzvOutside.cfg" and the environment.
qz_add_test(qzv_settings_tests LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings/settings_test.cpp
  LINK qzvcore)
