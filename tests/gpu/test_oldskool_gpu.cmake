# Reads font.dds from the working directory (the build directory).
if(TARGET snake_font)
  add_dependencies(${TEST_TARGET} snake_font)
endif()
