# The built-in shader modules: GLSL under shaders/, compiled to SPIR-V 1.0
# with debug names (the pipeline finds the sampler by its name), then carried
# in the program as byte arrays (see src/shared/shader_blobs.h). The
# generated sources, SNAKE_SHADER_BLOB_SOURCES, are compiled with the rest of
# the platform layer's objects, which the executable takes whole: nothing
# calls the full-screen triangle and copy modules, and a library of their
# own would let the linker drop them.
find_program(GLSLC glslc REQUIRED)

set(SNAKE_SHADER_SOURCES
  oldskool.vert
  oldskool.frag
  fullscreen_tri.vert
  tonemap_1x.frag)

set(SNAKE_SHADER_DIR ${CMAKE_BINARY_DIR}/shaders)
file(MAKE_DIRECTORY ${SNAKE_SHADER_DIR})

set(SNAKE_SHADER_BLOB_SOURCES)
foreach(src ${SNAKE_SHADER_SOURCES})
  # oldskool.vert -> oldskool.vert.spv -> _binary_oldskool_vert_spv_*
  set(spv ${SNAKE_SHADER_DIR}/${src}.spv)
  string(REPLACE "." "_" stem "${src}.spv")
  set(cpp ${SNAKE_SHADER_DIR}/${stem}.cpp)
  add_custom_command(
    OUTPUT ${spv}
    COMMAND ${GLSLC} -g --target-env=vulkan1.0 -MD -MF ${spv}.d
            -o ${spv} ${CMAKE_SOURCE_DIR}/shaders/${src}
    DEPENDS ${CMAKE_SOURCE_DIR}/shaders/${src}
    DEPFILE ${spv}.d
    COMMENT "Compiling shader ${src}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${spv} -DOUTPUT=${cpp} -DSYMBOL=_binary_${stem}
            -P ${CMAKE_SOURCE_DIR}/tools/embed/blob_to_cpp.cmake
    DEPENDS ${spv} ${CMAKE_SOURCE_DIR}/tools/embed/blob_to_cpp.cmake
    COMMENT "Embedding ${src}.spv"
    VERBATIM)
  list(APPEND SNAKE_SHADER_BLOB_SOURCES ${cpp})
endforeach()
