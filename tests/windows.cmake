# The Windows suite: GoogleTest built from Debian's sources with the same compiler, tests
# listed when ctest runs (under Wine, through the toolchain's emulator), and the Linux build's
# programs that Wine starts natively for the tests that need a real peer.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_link_libraries(mirtal_unit_tests PRIVATE gtest_main gmock)

# The Linux dev build beside this one (the presets put it in build/): its fake core.
set(MIRTAL_HOST_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH "The Linux build whose test programs Wine runs")
# Wine maps the Linux root to drive Z:.
target_compile_definitions(mirtal_unit_tests PRIVATE
  MIRTAL_FAKE_CORE="Z:${MIRTAL_HOST_BUILD}/tests/mirtal_fake_core")

gtest_discover_tests(mirtal_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
