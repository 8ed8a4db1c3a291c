# qz_add_test(<target> LABEL unit|process [SLOW] SOURCES ... [LINK ...] [TIMEOUT s])
# GoogleTest executables; every case becomes a CTest test (discovered before the test runs, so the
# build never runs sanitized binaries). Labels: unit, process, slow.

# Process-level tests get their own network namespace from the Sandbox. Where namespaces are
# refused, they share one lock instead, because the system's fixed ports (3303, 15151) would clash.
execute_process(COMMAND unshare -n true RESULT_VARIABLE _qz_netns_rc OUTPUT_QUIET ERROR_QUIET)
if(_qz_netns_rc EQUAL 0)
  set(QZ_NETNS_AVAILABLE ON CACHE INTERNAL "")
else()
  set(QZ_NETNS_AVAILABLE OFF CACHE INTERNAL "")
  message(STATUS "Network namespaces are refused here: process tests run one at a time")
endif()

set(QZ_TEST_DEFINITIONS
  QZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QZ_BINARY_DIR="${PROJECT_BINARY_DIR}"
  QZ_PACKAGE_DIR="${QZ_PACKAGE_DIR}"
  QZ_PLATFORM_LIBDIR="${QZ_PLATFORM_LIBDIR}"
  QZ_MODULE_MANIFEST="${PROJECT_BINARY_DIR}/qz_modules.txt"
  ${QZ_TEST_HOOKS_DEFINITION})  # the tests use the failure-injection hooks

function(qz_add_test target)
  cmake_parse_arguments(ARG "SLOW" "LABEL;TIMEOUT" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE qzplat_testing GTest::gtest GTest::gtest_main
                        ${ARG_LINK})
  target_compile_definitions(${target} PRIVATE ${QZ_TEST_DEFINITIONS})
  qz_target_warnings(${target})
  set(labels ${ARG_LABEL})
  if(ARG_SLOW)
    list(APPEND labels slow)
  endif()
  set(props LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABEL STREQUAL "process" AND NOT QZ_NETNS_AVAILABLE)
    list(APPEND props RESOURCE_LOCK qz_fixed_ports)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${props})
endfunction()
