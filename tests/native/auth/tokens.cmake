virel_test(virel_auth_tokens_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token_bundle_test.cpp ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
  DEPS virel_auth
  LABELS core)
# Refresh and session command against the service stand-in (tests/service, /usr/bin/python3).
virel_test(virel_auth_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  DEPS virel_auth virel_test_standin
  LABELS core)

# The bundle through libsecret: needs D-Bus and gnome-keyring, registered by hand (label keyring).
add_executable(virel_auth_keyring_test ${CMAKE_CURRENT_LIST_DIR}/keyring_test.cpp)
virel_defaults(virel_auth_keyring_test)
target_link_libraries(virel_auth_keyring_test PRIVATE virel_auth GTest::gtest GTest::gtest_main)
add_test(NAME auth_token_bundle_keyring_round_trip
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/native/platform/run_with_keyring.sh
                 $<TARGET_FILE:virel_auth_keyring_test> --gtest_filter=TokenBundleKeyring.*)
set_tests_properties(auth_token_bundle_keyring_round_trip PROPERTIES LABELS "keyring" TIMEOUT 120)
add_test(NAME auth_token_bundle_no_bus
         COMMAND ${CMAKE_COMMAND} -E env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/virel-no-bus
                 VIREL_EXPECT_NO_BUS=1 $<TARGET_FILE:virel_auth_keyring_test> --gtest_filter=TokenBundleNoBus.*)
set_tests_properties(auth_token_bundle_no_bus PROPERTIES LABELS "keyring" TIMEOUT 60)
