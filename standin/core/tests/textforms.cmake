# Local secret, key text, the data protection line, encoded session values and the utility
# library's basics (QzvSSL and QzvUtil).
set(_tf ${CMAKE_CURRENT_SOURCE_DIR}/tests/textforms)

qz_add_test(qzv_textforms_test LABEL unit
  SOURCES ${_tf}/line_test.cpp ${_tf}/key_text_test.cpp ${_tf}/local_secret_test.cpp
          ${_tf}/pid_string_test.cpp ${_tf}/util_test.cpp ${_tf}/modules_test.cpp
  LINK qzvcore qzplat OpenSSL::Crypto)
target_include_directories(qzv_textforms_test PRIVATE ${_tf})
add_dependencies(qzv_textforms_test QzvSSL QzvUtil)

qz_add_test(qzv_csm_message_test LABEL process
  SOURCES ${_tf}/csm_message_test.cpp
  LINK qzvcore qzplat qzcommon)
target_include_directories(qzv_csm_message_test PRIVATE ${_tf})
add_dependencies(qzv_csm_message_test QzvUtil)
