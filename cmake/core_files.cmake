# The proxy core's three files, carried in the executable's own data and written to the core
# folder before use (src/core/core_files.h). A build for Windows is given a folder holding
# xray.exe, wintun.dll and geosite.dat; the Linux build makes its own folder: our launcher of
# Debian's v2ray as the core executable, a placeholder in the TUN library's slot, and a
# domain-list database encoded from tools/core-files.
set(MIRTAL_CORE_FILES_DIR "" CACHE PATH
    "Folder of core files to embed; empty: the folder that the build makes (Linux)")

if(MIRTAL_CORE_FILES_DIR)
  mirtal_embed(mirtal_core_files DIR ${MIRTAL_CORE_FILES_DIR} FUNCTION coreFiles)
  return()
endif()

find_program(MIRTAL_PROTOC protoc REQUIRED)
add_subdirectory(${CMAKE_SOURCE_DIR}/tools/core-launcher)

set(core_files_dir ${CMAKE_BINARY_DIR}/core-files)
set(core_files_src ${CMAKE_SOURCE_DIR}/tools/core-files)
add_custom_command(
  OUTPUT ${core_files_dir}/xray
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:mirtal_core_launcher> ${core_files_dir}/xray
  DEPENDS mirtal_core_launcher
  VERBATIM)
add_custom_command(
  OUTPUT ${core_files_dir}/wintun
  COMMAND ${CMAKE_COMMAND} -E copy ${core_files_src}/wintun-placeholder.txt ${core_files_dir}/wintun
  DEPENDS ${core_files_src}/wintun-placeholder.txt
  VERBATIM)
add_custom_command(
  OUTPUT ${core_files_dir}/geosite.dat
  COMMAND ${CMAKE_COMMAND} -DPROTOC=${MIRTAL_PROTOC} -DPROTO_DIR=${core_files_src} -DPROTO=geosite.proto
          -DMESSAGE=mirtal.geosite.GeoSiteList -DINPUT=${core_files_src}/geosite.txtpb
          -DOUTPUT=${core_files_dir}/geosite.dat -P ${CMAKE_SOURCE_DIR}/cmake/protoc_encode.cmake
  DEPENDS ${core_files_src}/geosite.proto ${core_files_src}/geosite.txtpb ${CMAKE_SOURCE_DIR}/cmake/protoc_encode.cmake
  VERBATIM)
add_custom_target(mirtal_core_files_folder
  DEPENDS ${core_files_dir}/xray ${core_files_dir}/wintun ${core_files_dir}/geosite.dat)

mirtal_embed(mirtal_core_files DIR ${core_files_dir} FUNCTION coreFiles FILES xray wintun geosite.dat)
add_dependencies(mirtal_core_files mirtal_core_files_folder)
