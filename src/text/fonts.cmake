# Fonts of the text library: the built-in default font compiled into it, and the style font files put into
# bin/fonts/ beside the program under the names the style table uses. Included from src/CMakeLists.txt after
# the kovtan_text and kovtan-engine targets exist.

set(KOVTAN_SYSTEM_FONT_DIRS /usr/share/fonts /usr/local/share/fonts)

# The built-in font: DejaVu Sans (fonts-dejavu-core, Bitstream Vera licence).
find_file(KOVTAN_BUILTIN_FONT DejaVuSans.ttf PATHS ${KOVTAN_SYSTEM_FONT_DIRS}
  PATH_SUFFIXES truetype/dejavu dejavu NO_DEFAULT_PATH)
if(NOT KOVTAN_BUILTIN_FONT)
  message(FATAL_ERROR "DejaVuSans.ttf is missing (package fonts-dejavu-core): run scripts/setup")
endif()
file(SHA256 ${KOVTAN_BUILTIN_FONT} _builtin_font_sha256)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/text/builtin_font.cpp PROPERTIES
  COMPILE_DEFINITIONS "KOVTAN_BUILTIN_FONT_FILE=\"${KOVTAN_BUILTIN_FONT}\";KOVTAN_BUILTIN_FONT_SHA256=\"${_builtin_font_sha256}\""
  OBJECT_DEPENDS ${KOVTAN_BUILTIN_FONT})

# Style font files: (name in bin/fonts, file shipped by a Debian font package, its folder).
set(_style_fonts
  "Inter-Bold.ttf|Inter-roman.var.ttf|truetype/inter-vf"
  "Inter-Black.ttf|Inter-roman.var.ttf|truetype/inter-vf"
  "BebasNeue-Regular.ttf|BebasNeue-Regular.otf|opentype/bebas-neue"
  "NotoSansTamil-Bold.ttf|NotoSansTamil-Bold.ttf|truetype/noto"
  "NotoSansDevanagari-Bold.ttf|NotoSansDevanagari-Bold.ttf|truetype/noto")
set(_font_outputs)
foreach(_row IN LISTS _style_fonts)
  string(REPLACE "|" ";" _parts "${_row}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _source_name)
  list(GET _parts 2 _suffix)
  string(MAKE_C_IDENTIFIER "KOVTAN_FONT_SOURCE_${_name}" _var)
  find_file(${_var} ${_source_name} PATHS ${KOVTAN_SYSTEM_FONT_DIRS} PATH_SUFFIXES ${_suffix} NO_DEFAULT_PATH)
  if(NOT ${_var})
    message(WARNING "${_source_name} is missing: text in its styles falls back (run scripts/setup)")
    continue()
  endif()
  set(_out ${CMAKE_BINARY_DIR}/bin/fonts/${_name})
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin/fonts
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${${_var}} ${_out}
    DEPENDS ${${_var}}
    COMMENT "Font ${_name}"
    VERBATIM)
  list(APPEND _font_outputs ${_out})
endforeach()
add_custom_target(kovtan_fonts ALL DEPENDS ${_font_outputs})
add_dependencies(kovtan_text kovtan_fonts)
add_dependencies(kovtan-engine kovtan_fonts)
