# The Windows suite: GoogleTest built from Debian's sources with the same compiler, and tests
# listed when ctest runs (under Wine, through the toolchain's emulator).
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_link_libraries(mirtal_unit_tests PRIVATE gtest_main gmock)

# A service for the service manager's tests, which register it with Wine's service manager.
add_executable(mirtal_fake_service fakes/service_program/fake_service_windows.cpp)
target_link_libraries(mirtal_fake_service PRIVATE mirtal_client)
add_dependencies(mirtal_unit_tests mirtal_fake_service)
target_compile_definitions(mirtal_unit_tests PRIVATE MIRTAL_FAKE_SERVICE="Z:$<TARGET_FILE:mirtal_fake_service>")

# The product's service end to end: --install-service, "hello" on the real pipe,
# --uninstall-service. It needs the whole executable.
if(NOT MIRTAL_TEST_ONLY)
  add_executable(mirtal_hello_client wine/hello_client_windows.cpp)
  target_link_libraries(mirtal_hello_client PRIVATE mirtal_client)
  add_dependencies(mirtal_unit_tests mirtal_hello_client)
  add_test(NAME service_end_to_end
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wine/service_end_to_end.sh $<TARGET_FILE:mirtalvpn>
                   $<TARGET_FILE:mirtal_hello_client>)
  set_tests_properties(service_end_to_end PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

  # The desktop role, headless, signs in against the Linux build's fake service (scripts/test
  # builds the Linux side first and names it here).
  set(MIRTAL_HOST_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH "The Linux build whose fake service the Windows suite uses")
  add_test(NAME sign_in_end_to_end
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wine/sign_in_end_to_end.sh $<TARGET_FILE:mirtalvpn>
                   ${MIRTAL_HOST_BUILD}/mirtal-devservice)
  set_tests_properties(sign_in_end_to_end PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

  # The update's whole road: the fake service offers the next build, which the service puts
  # in place under Program Files, and a copy in a user's folder puts in place at its start.
  # The client runs with a limited token, as for a user on Windows.
  add_executable(mirtal_run_limited wine/run_limited_windows.cpp)
  add_dependencies(mirtal_unit_tests mirtal_run_limited)
  add_test(NAME update_end_to_end
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/wine/update_end_to_end.sh $<TARGET_FILE:mirtalvpn>
                   $<TARGET_FILE:mirtalvpn_next> ${next_version_code} ${next_version_name}
                   ${MIRTAL_HOST_BUILD}/mirtal-devservice $<TARGET_FILE:mirtal_hello_client>
                   $<TARGET_FILE:mirtal_run_limited>)
  set_tests_properties(update_end_to_end PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()

gtest_discover_tests(mirtal_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

# A Windows program that the process launcher's tests start, to see what a child receives.
add_executable(mirtal_test_child fakes/child_program/child_windows.cpp)
target_compile_options(mirtal_test_child PRIVATE -municode)
target_link_options(mirtal_test_child PRIVATE -municode)
add_dependencies(mirtal_unit_tests mirtal_test_child)
target_compile_definitions(mirtal_unit_tests PRIVATE MIRTAL_TEST_CHILD="Z:$<TARGET_FILE:mirtal_test_child>")
