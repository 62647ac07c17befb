# The desktop window (src/app/window_linux.cpp: a GTK window holding a WebKit view) is a module
# of its own, built beside the executable and loaded when a window opens: the GTK/WebKitGTK
# stack it links takes longer to load than the rest of the client takes to start, and the
# headless client and the service never load it.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

add_library(mirtal_window MODULE ${CMAKE_SOURCE_DIR}/src/app/window_linux.cpp)
target_include_directories(mirtal_window PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(mirtal_window PRIVATE PkgConfig::WEBKIT)
set_target_properties(mirtal_window PROPERTIES
  PREFIX ""
  OUTPUT_NAME mirtalvpn-window
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  # Nothing but the module's entry is exported: the rest is its own.
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

# The shell looks for the module beside the executable, and whoever builds the executable gets both.
target_compile_definitions(mirtal_client PRIVATE MIRTAL_WINDOW_MODULE_NAME="$<TARGET_FILE_NAME:mirtal_window>")
add_dependencies(mirtalvpn mirtal_window)
