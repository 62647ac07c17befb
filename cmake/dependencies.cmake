find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# What the portable code needs on every platform.
add_library(mirtal_deps INTERFACE)
target_link_libraries(mirtal_deps INTERFACE
  nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::HTTPLIB Threads::Threads)

# What this platform's files need besides. On Linux the shell runs on GLib's main loop (the
# window module's GTK runs on the same loop) and loads that module with dlopen.
add_library(mirtal_platform_deps INTERFACE)
if(NOT WIN32)
  pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
  target_link_libraries(mirtal_platform_deps INTERFACE PkgConfig::GLIB ${CMAKE_DL_LIBS})
endif()
