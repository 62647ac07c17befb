# The proxy core's three files, carried in the executable's own data and written to the core
# folder before use (src/core/core_files.h). A Windows package is given a folder holding
# xray.exe, wintun.dll and geosite.dat. The Linux build makes its own folder: our launcher of
# Debian's v2ray as the core executable, a placeholder in the TUN library's slot, and a
# domain-list database encoded from tools/core-files. A Windows test build makes the same
# folder with the tests' fake core as its core executable: Wine starts Linux programs, but
# hands back no process handle to wait on or end them.
set(MIRTAL_CORE_FILES_DIR "" CACHE PATH
    "Folder of core files to embed; empty: the folder that the build makes (Linux, Windows test builds)")
option(MIRTAL_TEST_CORE "Windows test builds: embed the tests' fake core in the core's place" OFF)

if(MIRTAL_CORE_FILES_DIR)
  mirtal_embed(mirtal_core_files DIR ${MIRTAL_CORE_FILES_DIR} FUNCTION coreFiles)
  return()
endif()

if(WIN32)
  if(NOT MIRTAL_TEST_CORE OR NOT MIRTAL_TESTS)
    message(FATAL_ERROR "A Windows build embeds the real core files: set MIRTAL_CORE_FILES_DIR to a folder "
                        "holding xray.exe, wintun.dll and geosite.dat (a test build sets MIRTAL_TEST_CORE and MIRTAL_TESTS instead)")
  endif()
  set(core_names xray.exe wintun.dll geosite.dat)
  set(core_program $<TARGET_FILE:mirtal_fake_core>)
  set(core_program_dependency mirtal_fake_core)
else()
  set(core_names xray wintun geosite.dat)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tools/core-launcher)
  set(core_program $<TARGET_FILE:mirtal_core_launcher>)
  set(core_program_dependency mirtal_core_launcher)
endif()
list(GET core_names 0 core_program_name)
list(GET core_names 1 core_library_name)

find_program(MIRTAL_PROTOC protoc REQUIRED)
set(core_files_dir ${CMAKE_BINARY_DIR}/core-files)
set(core_files_src ${CMAKE_SOURCE_DIR}/tools/core-files)
add_custom_command(
  OUTPUT ${core_files_dir}/${core_program_name}
  COMMAND ${CMAKE_COMMAND} -E copy ${core_program} ${core_files_dir}/${core_program_name}
  DEPENDS ${core_program_dependency}
  VERBATIM)
add_custom_command(
  OUTPUT ${core_files_dir}/${core_library_name}
  COMMAND ${CMAKE_COMMAND} -E copy ${core_files_src}/wintun-placeholder.txt ${core_files_dir}/${core_library_name}
  DEPENDS ${core_files_src}/wintun-placeholder.txt
  VERBATIM)
add_custom_command(
  OUTPUT ${core_files_dir}/geosite.dat
  COMMAND ${CMAKE_COMMAND} -DPROTOC=${MIRTAL_PROTOC} -DPROTO_DIR=${core_files_src} -DPROTO=geosite.proto
          -DMESSAGE=mirtal.geosite.GeoSiteList -DINPUT=${core_files_src}/geosite.txtpb
          -DOUTPUT=${core_files_dir}/geosite.dat -P ${CMAKE_SOURCE_DIR}/cmake/protoc_encode.cmake
  DEPENDS ${core_files_src}/geosite.proto ${core_files_src}/geosite.txtpb ${CMAKE_SOURCE_DIR}/cmake/protoc_encode.cmake
  VERBATIM)
list(TRANSFORM core_names PREPEND ${core_files_dir}/ OUTPUT_VARIABLE core_paths)
add_custom_target(mirtal_core_files_folder DEPENDS ${core_paths})

mirtal_embed(mirtal_core_files DIR ${core_files_dir} FUNCTION coreFiles FILES ${core_names})
add_dependencies(mirtal_core_files mirtal_core_files_folder)
