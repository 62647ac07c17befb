# The Windows suite: GoogleTest built from Debian's sources with the same compiler, and tests
# listed when ctest runs (under Wine, through the toolchain's emulator).
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_link_libraries(mirtal_unit_tests PRIVATE gtest_main gmock)

gtest_discover_tests(mirtal_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
