# The Windows suite: GoogleTest built from Debian's sources with the same compiler, and tests
# listed when ctest runs (under Wine, through the toolchain's emulator).
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_link_libraries(mirtal_unit_tests PRIVATE gtest_main gmock)

gtest_discover_tests(mirtal_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)

# A Windows program that the process launcher's tests start, to see what a child receives.
add_executable(mirtal_test_child fakes/child_program/child_windows.cpp)
target_compile_options(mirtal_test_child PRIVATE -municode)
target_link_options(mirtal_test_child PRIVATE -municode)
add_dependencies(mirtal_unit_tests mirtal_test_child)
target_compile_definitions(mirtal_unit_tests PRIVATE MIRTAL_TEST_CHILD="Z:$<TARGET_FILE:mirtal_test_child>")
