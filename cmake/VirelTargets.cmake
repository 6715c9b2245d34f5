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

# Batch compilation: each target's sources are compiled a few at a time as one translation unit, so
# the headers and the template code that every file of a target shares are compiled once per batch
# instead of once per file (a cold build's CPU time falls by about half). Off by default: an edit
# then recompiles its whole batch. The test run turns it on for its throw-away trees.
option(VIREL_UNITY_BUILD "Compile each target's sources in batches" OFF)
# Files that define a file-local name another file of their target defines too; they are compiled
# on their own.
set(VIREL_UNITY_SKIP
  src/runtime/http_client.cpp src/audio/fft_resampler.cpp src/auth/account_api.cpp
  src/auth/signout.cpp src/auth/session.cpp src/auth/access_token.cpp
  src/shell/single_instance.cpp src/shell/plugins_system.cpp src/shell/asset_protocol.cpp
  src/settings/quick_settings_commands.cpp src/settings/native_localization.cpp
  src/meeting/recovery_repair.cpp src/meeting/recovery_registry.cpp src/meeting/recovery_finalize.cpp
  src/coach/coach_stream.cpp src/app/home_window.cpp src/app/tray.cpp src/app/tray_test_ops.cpp
  src/app/setup.cpp src/app/shell_commands.cpp
  tests/native/audio/capture_session_test.cpp tests/native/audio/audio_test_test.cpp
  tests/native/audio/pipeline_test.cpp tests/native/detector/prompt_test.cpp
  tests/native/detector/loop_test.cpp tests/native/meeting/start_commands_test.cpp
  tests/native/coach/attachments_test.cpp)
function(virel_unity target)
  if(NOT VIREL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    if(relative IN_LIST VIREL_UNITY_SKIP)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# virel_library(name SOURCES ... DEPS ...)
function(virel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  virel_defaults(${name})
  virel_unity(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# virel_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
# Tests get the label "core" when LABELS core is given; the sanitizer pass runs that label. Every
# test is built in every tree, so a sanitizer tree is also a complete build of its configuration.
function(virel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  virel_defaults(${name})
  virel_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # Test code needs no speed of its own: at -Og it compiles in about a quarter less time than at
    # -O2, and the code under test keeps the build's optimisation.
    target_compile_options(${name} PRIVATE -Og)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}"
                       ENVIRONMENT "VIREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
