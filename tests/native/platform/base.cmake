# Platform basics (label core) and the libsecret credential store against a private keyring.
virel_test(virel_platform_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp
  DEPS virel_platform
  LABELS core)
target_include_directories(virel_platform_base_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)

# Needs D-Bus and gnome-keyring, so it is registered by hand (no discovery, not label core).
add_executable(virel_libsecret_test ${CMAKE_CURRENT_LIST_DIR}/libsecret_test.cpp)
virel_defaults(virel_libsecret_test)
target_link_libraries(virel_libsecret_test PRIVATE virel_platform GTest::gtest GTest::gtest_main)
add_test(NAME platform_libsecret_keyring_round_trip
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_with_keyring.sh $<TARGET_FILE:virel_libsecret_test>
                 --gtest_filter=LibsecretKeyring.*)
set_tests_properties(platform_libsecret_keyring_round_trip PROPERTIES LABELS "keyring" TIMEOUT 120)
add_test(NAME platform_libsecret_no_bus
         COMMAND ${CMAKE_COMMAND} -E env DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/virel-no-bus
                 VIREL_EXPECT_NO_BUS=1 $<TARGET_FILE:virel_libsecret_test> --gtest_filter=LibsecretNoBus.*)
set_tests_properties(platform_libsecret_no_bus PROPERTIES LABELS "keyring" TIMEOUT 60)
# A locked keyring: its own private keyring session, since the collection stays locked.
add_test(NAME platform_libsecret_locked_keyring
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_with_keyring.sh $<TARGET_FILE:virel_libsecret_test>
                 --gtest_filter=LibsecretLockedKeyring.*)
set_tests_properties(platform_libsecret_locked_keyring PROPERTIES LABELS "keyring" TIMEOUT 120)

# The X11 hot keys against a private Xvfb (GUI builds; registered by hand, label "x11").
if(TARGET virel_platform_x11)
  pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
  add_executable(virel_hotkeys_x11_test ${CMAKE_CURRENT_LIST_DIR}/hotkeys_x11_test.cpp)
  virel_defaults(virel_hotkeys_x11_test)
  target_compile_options(virel_hotkeys_x11_test PRIVATE -Wno-pedantic -Wno-deprecated-declarations)
  target_link_libraries(virel_hotkeys_x11_test PRIVATE virel_platform_x11 PkgConfig::XTST GTest::gtest GTest::gtest_main)
  add_test(NAME platform_hotkeys_x11
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_with_xvfb.sh $<TARGET_FILE:virel_hotkeys_x11_test>)
  set_tests_properties(platform_hotkeys_x11 PROPERTIES LABELS "x11" TIMEOUT 120)
endif()
