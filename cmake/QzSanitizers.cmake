# Sanitizer settings. The CI configuration is Debug -O1 with ASan + UBSan and no recovery, so the
# first report fails the run. ThreadSanitizer is a separate build (scripts/tsan).
if(QZ_SANITIZE AND QZ_TSAN)
  message(FATAL_ERROR "QZ_SANITIZE and QZ_TSAN cannot be combined")
endif()

if(QZ_SANITIZE)
  set(QZ_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_definitions(QZ_SANITIZED=1)
elseif(QZ_TSAN)
  set(QZ_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(QZ_SANITIZED=1 QZ_TSAN=1)
endif()

if(QZ_SANITIZER_FLAGS)
  add_compile_options(${QZ_SANITIZER_FLAGS})
  add_link_options(${QZ_SANITIZER_FLAGS})
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-O1 -g)
endif()
