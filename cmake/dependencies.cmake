find_package(Threads REQUIRED)

add_library(mirtal_deps INTERFACE)
add_library(mirtal_platform_deps INTERFACE)

if(WIN32)
  # Debian has no MinGW build of OpenSSL or of the split cpp-httplib library: the system's
  # own facilities stand in for the first (src/platform/*_windows.cpp), and the two
  # header-only libraries come from Debian as sources. nlohmann/json is read from its Debian
  # package through a folder of its own, so the compiler never sees the rest of /usr/include;
  # cpp-httplib is upstream's single header from Debian's source package (scripts/setup).
  set(MIRTAL_HTTPLIB_DIR ${CMAKE_SOURCE_DIR}/.deps/cpp-httplib CACHE PATH "Folder holding cpp-httplib's single header")
  if(NOT EXISTS ${MIRTAL_HTTPLIB_DIR}/httplib.h)
    message(FATAL_ERROR "cpp-httplib's header is missing from ${MIRTAL_HTTPLIB_DIR}: run ./scripts/setup")
  endif()
  set(json_include ${CMAKE_BINARY_DIR}/deps-include)
  file(MAKE_DIRECTORY ${json_include})
  file(CREATE_LINK /usr/include/nlohmann ${json_include}/nlohmann SYMBOLIC)

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${json_include})
  add_library(mirtal_httplib INTERFACE)
  target_include_directories(mirtal_httplib SYSTEM INTERFACE ${MIRTAL_HTTPLIB_DIR})
  target_link_libraries(mirtal_httplib INTERFACE ws2_32)
  add_library(PkgConfig::HTTPLIB ALIAS mirtal_httplib)

  # zlib for the report's archive: Debian's MinGW build, linked statically (its import
  # library would make the program need zlib1.dll beside it).
  find_library(MIRTAL_ZLIB_STATIC NAMES libz.a REQUIRED)
  add_library(ZLIB::ZLIB STATIC IMPORTED)
  set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION ${MIRTAL_ZLIB_STATIC})

  target_link_libraries(mirtal_deps INTERFACE
    nlohmann_json::nlohmann_json PkgConfig::HTTPLIB ZLIB::ZLIB Threads::Threads)

  # GCC 12's static libstdc++ for MinGW defines std::type_info::operator== out of line, while its
  # header makes the same operator inline under C++23, so every program that compares types
  # holds it twice (fixed in GCC 13). Programs link a copy of the library in which that one
  # symbol is weak; everything else still must be defined once.
  set(runtime_dir ${CMAKE_BINARY_DIR}/mingw-runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT EXISTS ${runtime_dir}/libstdc++.a OR ${libstdcxx} IS_NEWER_THAN ${runtime_dir}/libstdc++.a)
    file(MAKE_DIRECTORY ${runtime_dir})
    execute_process(COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=_ZNKSt9type_infoeqERKS_ ${libstdcxx}
                            ${runtime_dir}/libstdc++.a COMMAND_ERROR_IS_FATAL ANY)
  endif()
  add_link_options(-L${runtime_dir})
  target_link_libraries(mirtal_platform_deps INTERFACE
    ws2_32 mswsock iphlpapi secur32 crypt32 bcrypt advapi32 shell32 shlwapi ole32 oleaut32 uuid
    wininet userenv wtsapi32)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# What the portable code needs on every platform; zlib deflates the report's archive.
target_link_libraries(mirtal_deps INTERFACE
  nlohmann_json::nlohmann_json PkgConfig::HTTPLIB ZLIB::ZLIB Threads::Threads)

# What this platform's files need besides: OpenSSL for TLS, hashes and random bytes. The shell runs on GLib's main loop (the window module's GTK runs on the same loop)
# and loads that module with dlopen.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(mirtal_platform_deps INTERFACE
  OpenSSL::SSL OpenSSL::Crypto PkgConfig::GLIB ${CMAKE_DL_LIBS})

# The tray icon and desktop notifications: a StatusNotifierItem and its menu on GIO's D-Bus,
# the icon decoded by gdk-pixbuf, notifications through libnotify.
# None of them needs GTK or a display, so the headless client links them too; without a
# session bus or a tray host they fail at run time, quietly. Only the tray's own file sees
# their headers (CMakeLists.txt); everything that links the client links them.
pkg_check_modules(TRAY REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0 libnotify)
target_link_libraries(mirtal_platform_deps INTERFACE ${TRAY_LINK_LIBRARIES})
