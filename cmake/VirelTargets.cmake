# Shared target settings for the project's own code: warnings as errors, the src/ include root.
function(virel_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
  if(VIREL_SANITIZERS)
    # GCC 12 reports false "maybe uninitialized" warnings inside libstdc++ (std::regex,
    # std::function) once the sanitizers change inlining.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(VIREL_TEST_HOOKS)
    target_compile_definitions(${target} PUBLIC VIREL_TEST_HOOKS=1)
  endif()
endfunction()

# virel_library(name SOURCES ... DEPS ...)
function(virel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  virel_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# virel_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
# Tests get the label "core" when LABELS core is given; the sanitizer pass runs that label.
function(virel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  virel_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # Test code needs no speed of its own: at -Og it compiles in about a quarter less time than at
    # -O2, and the code under test keeps the build's optimisation.
    target_compile_options(${name} PRIVATE -Og)
  endif()
  if(VIREL_SANITIZERS AND NOT "core" IN_LIST ARG_LABELS)
    # The sanitizer pass runs the "core" label only: its tree spends no time or disk on the rest.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "VIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
