# In-process activation, registration, the control plumbing and qz_regsvr, against the fixture
# server QzFixtureCom.dll (registered by staging) and QzFixture.dll (a module without the exports).
qz_add_test(com_activation_tests LABEL process SOURCES com_activation_test.cpp)
add_dependencies(com_activation_tests QzFixtureCom QzFixture QzFixtureDep qz_regsvr)
