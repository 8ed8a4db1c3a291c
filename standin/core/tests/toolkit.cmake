# Tests of the toolkit core: codecs, hashing and block ciphers (with openssl interop), BIN and
# the allocator, PEM, files; the wiping free functions; the functions through their modules.
set(_tk ${CMAKE_CURRENT_SOURCE_DIR}/tests/toolkit)

qz_add_test(toolkit_unit_tests LABEL unit SOURCES
  ${_tk}/toolkit_codec_test.cpp
  ${_tk}/toolkit_crypto_test.cpp
  ${_tk}/toolkit_bin_test.cpp
  ${_tk}/toolkit_pem_test.cpp
  ${_tk}/toolkit_files_test.cpp
  LINK qzvcore OpenSSL::Crypto)

# Its own program: it replaces qz::plat::secureWipe to watch the wiping.
qz_add_test(toolkit_wipe_tests LABEL unit SOURCES ${_tk}/toolkit_wipe_test.cpp
  LINK qzvcore OpenSSL::Crypto ${CMAKE_DL_LIBS})

qz_add_test(toolkit_module_tests LABEL unit SOURCES ${_tk}/toolkit_module_test.cpp
  LINK qzvcore OpenSSL::Crypto)
add_dependencies(toolkit_module_tests QorixIO_v20 QorixCrypto_v20 QorixCSP_v20 OlvanePKIX_v4)
