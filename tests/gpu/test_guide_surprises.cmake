# The shell's bring-up reads font.dds from the working directory (the build
# directory) through the drawing layer.
add_dependencies(${TEST_TARGET} snake_font)
