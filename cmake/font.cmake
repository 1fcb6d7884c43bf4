# The font texture "font.dds", made at build time from a console bitmap
# font of the system's console-setup-linux package and placed in the build
# directory root, where the game runs and reads it.
set(SNAKE_FONT_PSF /usr/share/consolefonts/Lat15-VGA16.psf.gz CACHE FILEPATH
    "8x16 console font (PSF, Latin-1 coverage) the font texture is made from")
if(NOT EXISTS ${SNAKE_FONT_PSF})
  message(FATAL_ERROR "${SNAKE_FONT_PSF} is missing: install console-setup-linux "
                      "(tools/install-deps.sh) or set SNAKE_FONT_PSF")
endif()

set(snake_mkfont_src ${CMAKE_SOURCE_DIR}/tools/mkfont.cpp)
if(CMAKE_CROSSCOMPILING)
  # The generator runs on the build machine, so it is built with the
  # machine's own compiler rather than the cross compiler.
  find_program(SNAKE_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
  set(snake_mkfont ${CMAKE_BINARY_DIR}/mkfont-host)
  add_custom_command(
    OUTPUT ${snake_mkfont}
    COMMAND ${SNAKE_HOST_CXX} -std=c++20 -O2 -o ${snake_mkfont} ${snake_mkfont_src} -lz
    DEPENDS ${snake_mkfont_src}
    COMMENT "Building the font generator for the build machine"
    VERBATIM)
  set(snake_mkfont_dep ${snake_mkfont})
else()
  find_package(ZLIB REQUIRED)
  add_executable(mkfont ${snake_mkfont_src})
  target_link_libraries(mkfont PRIVATE ZLIB::ZLIB)
  set(snake_mkfont $<TARGET_FILE:mkfont>)
  set(snake_mkfont_dep mkfont)
endif()

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/font.dds
  COMMAND ${snake_mkfont} ${SNAKE_FONT_PSF} ${CMAKE_BINARY_DIR}/font.dds
  DEPENDS ${snake_mkfont_dep} ${SNAKE_FONT_PSF}
  COMMENT "Making font.dds"
  VERBATIM)
add_custom_target(snake_font ALL DEPENDS ${CMAKE_BINARY_DIR}/font.dds)
