# Decodes the generated font.dds from the build directory.
add_dependencies(${TEST_TARGET} snake_font)
