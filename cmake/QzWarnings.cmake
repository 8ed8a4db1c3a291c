# Warnings for all of our own code. -Werror only in the CI configuration (QZ_CI=ON).
set(QZ_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QZ_WARNING_FLAGS -Wshadow=local)  # clang has no -Wshadow=local
endif()

if(QZ_CI AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports these in correct code under sanitizers and inlining (std::string, std::vector
  # internals); they stay warnings so they are seen, but they do not break the CI build.
  list(APPEND QZ_WARNING_FLAGS -Werror
       -Wno-error=maybe-uninitialized   # uninitialised-use guesses through inlined optionals
       -Wno-error=stringop-overflow     # std::string/std::vector copies under ASan
       -Wno-error=array-bounds          # same, for inlined small-buffer accesses
       -Wno-error=restrict              # std::string::insert/replace in libstdc++ 12
       -Wno-error=null-dereference      # ASan-instrumented smart pointer moves
       -Wno-error=use-after-free)       # std::vector growth inlined at -O2 (libstdc++ 12)
elseif(QZ_CI)
  list(APPEND QZ_WARNING_FLAGS -Werror)
endif()

# Applies the warning flags to one of our targets (never to third-party code).
function(qz_target_warnings target)
  target_compile_options(${target} PRIVATE ${QZ_WARNING_FLAGS})
endfunction()
