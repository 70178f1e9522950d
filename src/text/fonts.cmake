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

# Style font files, put into bin/fonts/ under the names of the style table, each with its licence in
# bin/fonts/licenses/<name without extension>.txt, and beside them the colour emoji font that the script
# fallback draws emoji with. Debian's font packages give those they ship (row: name in
# bin/fonts | file of the package | its folder | the package, whose copyright file is the licence);
# scripts/setup installs the others from npm into third_party/fonts/, already under their names and with
# their licences, after checking each against its pinned SHA-256.
set(_system_fonts
  "Inter-Bold.ttf|Inter-roman.var.ttf|truetype/inter-vf|fonts-inter-variable"
  "Inter-Black.ttf|Inter-roman.var.ttf|truetype/inter-vf|fonts-inter-variable"
  "BebasNeue-Regular.ttf|BebasNeue-Regular.otf|opentype/bebas-neue|fonts-bebas-neue"
  "NotoSansTamil-Bold.ttf|NotoSansTamil-Bold.ttf|truetype/noto|fonts-noto-core"
  "NotoSansDevanagari-Bold.ttf|NotoSansDevanagari-Bold.ttf|truetype/noto|fonts-noto-core"
  "NotoColorEmoji.ttf|NotoColorEmoji.ttf|truetype/noto|fonts-noto-color-emoji"
  "OpenSans-Bold.ttf|OpenSans-Bold.ttf|truetype/open-sans|fonts-open-sans"
  "Roboto-Bold.ttf|Roboto-Bold.ttf|truetype/roboto/unhinted/RobotoTTF|fonts-roboto-unhinted"
  "RobotoCondensed-Bold.ttf|RobotoCondensed-Bold.ttf|truetype/roboto/unhinted|fonts-roboto-unhinted"
  "Comfortaa-Bold.ttf|Comfortaa-Bold.ttf|truetype/comfortaa|fonts-comfortaa"
  "JetBrainsMono-Bold.ttf|JetBrainsMono-Bold.ttf|truetype/jetbrains-mono|fonts-jetbrains-mono"
  "Manrope-Bold.ttf|Manrope-Bold.ttf|truetype/manrope|fonts-manrope"
  "DancingScript-Bold.ttf|DancingScript-Bold.otf|opentype/dancingscript|fonts-dancingscript")
set(_npm_fonts
  Anton-Regular.ttf Oswald-Bold.ttf Archivo-Black.ttf Bungee-Regular.ttf PassionOne-Bold.ttf Teko-Bold.ttf
  Montserrat-Bold.ttf Poppins-Bold.ttf Poppins-Black.ttf Nunito-Black.ttf Baloo2-Bold.ttf Fredoka-Bold.ttf
  Caveat-Bold.ttf Pacifico-Regular.ttf PlayfairDisplay-Bold.ttf Lora-Bold.ttf Merriweather-Bold.ttf
  CormorantGaramond-Bold.ttf BarlowCondensed-Bold.ttf SpaceMono-Bold.ttf ShareTechMono-Regular.ttf
  Bangers-Regular.ttf HindMadurai-Bold.ttf)
set(_npm_font_dir ${CMAKE_SOURCE_DIR}/third_party/fonts)

set(_font_outputs)
set(_fonts_out ${CMAKE_BINARY_DIR}/bin/fonts)
# Copies `source` to bin/fonts/`name` and `licence` beside it; a font that is not there leaves its styles to
# fall back, and takes away a copy an earlier build put there.
function(_kovtan_style_font name source licence)
  set(_out ${_fonts_out}/${name})
  get_filename_component(_stem ${name} NAME_WLE)
  set(_licence_out ${_fonts_out}/licenses/${_stem}.txt)
  if(NOT EXISTS "${source}" OR NOT EXISTS "${licence}")
    message(WARNING "${name} is missing: text in its styles falls back to Inter-Bold.ttf (run scripts/setup)")
    file(REMOVE ${_out} ${_licence_out})
    return()
  endif()
  add_custom_command(OUTPUT ${_out} ${_licence_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_fonts_out}/licenses
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${source} ${_out}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${licence} ${_licence_out}
    DEPENDS ${source} ${licence}
    COMMENT "Font ${name}"
    VERBATIM)
  set(_font_outputs ${_font_outputs} ${_out} ${_licence_out} PARENT_SCOPE)
endfunction()

foreach(_row IN LISTS _system_fonts)
  string(REPLACE "|" ";" _parts "${_row}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _source_name)
  list(GET _parts 2 _suffix)
  list(GET _parts 3 _package)
  string(MAKE_C_IDENTIFIER "KOVTAN_FONT_SOURCE_${_name}" _var)
  find_file(${_var} ${_source_name} PATHS ${KOVTAN_SYSTEM_FONT_DIRS} PATH_SUFFIXES ${_suffix} NO_DEFAULT_PATH)
  _kovtan_style_font(${_name} "${${_var}}" /usr/share/doc/${_package}/copyright)
endforeach()
foreach(_name IN LISTS _npm_fonts)
  get_filename_component(_stem ${_name} NAME_WLE)
  _kovtan_style_font(${_name} ${_npm_font_dir}/${_name} ${_npm_font_dir}/licenses/${_stem}.txt)
endforeach()
add_custom_target(kovtan_fonts ALL DEPENDS ${_font_outputs})
add_dependencies(kovtan_text kovtan_fonts)
add_dependencies(kovtan-engine kovtan_fonts)
