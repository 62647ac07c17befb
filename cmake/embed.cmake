# Embeds every file under a folder into a static library: the bytes come in through the
# assembler's .incbin, so large files cost no compile time, and a generated table maps each
# file's path (relative to the folder, '/'-separated) to its bytes.
#
#   mirtal_embed(<target> DIR <folder> FUNCTION <name> [FILES <relative path>...])
# defines `std::span<const EmbeddedFile> <name>()` (see src/util/embedded.h). FILES names the
# files to embed when the build makes them itself, so they need not exist at configure time;
# without it every file found in the folder is embedded.
function(mirtal_embed target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "FILES" ${ARGN})
  if(ARG_FILES)
    list(TRANSFORM ARG_FILES PREPEND "${ARG_DIR}/" OUTPUT_VARIABLE files)
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIR}/*")
  endif()
  list(SORT files)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}.S")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  # The object format decides the section and the names: ELF keeps read-only data in .rodata;
  # PE/COFF (MinGW-w64) in .rdata, marked data ("d") and read-only ("r"), and 32-bit x86
  # decorates C names with a leading underscore (x64 does not).
  set(prefix "")
  if(WIN32)
    set(asm_text "    .section .rdata,\"dr\"\n")
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(prefix "_")
    endif()
  else()
    set(asm_text "    .section .rodata\n")
  endif()
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${ARG_DIR}" "${f}")
    set(sym "${target}_${i}")
    set(label "${prefix}${sym}")
    string(APPEND asm_text "    .balign 16\n    .global ${label}_begin\n    .global ${label}_end\n${label}_begin:\n    .incbin \"${f}\"\n${label}_end:\n    .byte 0\n")
    string(APPEND decls "extern const char ${sym}_begin[];\nextern const char ${sym}_end[];\n")
    string(APPEND rows "    {\"${rel}\", std::string_view(${sym}_begin, static_cast<std::size_t>(${sym}_end - ${sym}_begin))},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  # Only ELF knows the note that keeps the stack non-executable.
  if(NOT WIN32)
    string(APPEND asm_text "    .section .note.GNU-stack,\"\",@progbits\n")
  endif()
  file(CONFIGURE OUTPUT "${asm}" CONTENT "${asm_text}")
  file(CONFIGURE OUTPUT "${cpp}" CONTENT
"#include \"util/embedded.h\"\n#include <array>\nextern \"C\" {\n${decls}}\nnamespace mirtal {\nstd::span<const EmbeddedFile> ${ARG_FUNCTION}() {\n  static const EmbeddedFile files[] = {\n${rows}    {\"\", {}}};\n  return std::span<const EmbeddedFile>(files, sizeof(files) / sizeof(files[0]) - 1);\n}\n}  // namespace mirtal\n")
  add_library(${target} STATIC "${asm}" "${cpp}")
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${files}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_features(${target} PRIVATE cxx_std_20)
endfunction()
