# Reads font.dds from the working directory (the build directory).
add_dependencies(${TEST_TARGET} snake_font)
