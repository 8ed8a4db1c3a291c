# Tests of the secure channel: the wire formats, a table of handshakes between the client
# (QzvSSL's functions) and the server side (serveDirect on a loopback socket, the HTTP handshake
# server behind an in-process transport) with every result code, and interoperability of both
# TLS sides with the `openssl` commands.
set(_ch ${CMAKE_CURRENT_LIST_DIR}/channel)

qz_add_test(qzv_channel_wire_tests LABEL unit SOURCES ${_ch}/wire_test.cpp LINK qzvcore)

qz_add_test(qzv_channel_handshake_tests LABEL unit SOURCES ${_ch}/handshake_test.cpp
  LINK qzvcore qzplat OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_include_directories(qzv_channel_handshake_tests PRIVATE ${_ch})
add_dependencies(qzv_channel_handshake_tests qz-testpki QzvSSL)

qz_add_test(qzv_channel_interop_tests LABEL process SOURCES ${_ch}/interop_test.cpp
  LINK qzvcore qzplat OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_include_directories(qzv_channel_interop_tests PRIVATE ${_ch})
add_dependencies(qzv_channel_interop_tests qz-testpki)
