# The platform layer as a package for other programs:
#   cmake --install <build dir> --prefix <dir>
# installs the public headers (include/snake_platform/), two static
# libraries, font.dds (share/snake_platform/font.dds) and the CMake package
# SnakePlatform:
#   lib/libsnake_platform_net.a  UDP packets, SipHash, sessions and the
#                                assertion they share; no SDL2, no Vulkan
#                                (target SnakePlatform::net, component "net")
#   lib/libsnake_platform.a      every other platform module, the Vulkan
#                                meta-loader and the four built-in shader
#                                modules (target SnakePlatform::platform,
#                                which links SnakePlatform::net: a program
#                                may link either or both, and no object is
#                                in both archives)
#   find_package(SnakePlatform CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE SnakePlatform::platform)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SNAKE_PUBLIC_HEADERS
  src/snake/cmain.h
  src/shared/export.h
  src/shared/input.h
  src/shared/scancode.h
  src/shared/tessel_graphics_basic.h
  src/shared/tessel_graphics.h
  src/shared/tessel_image.h
  src/shared/oldskool_graphics_basic.h
  src/shared/oldskool_graphics.h
  src/shared/vector_math.h
  src/shared/shader_blobs.h
  src/shared/udp.h
  src/shared/net_session.h
  src/shared/siphash.h
  src/shared/cutil.h)
# Not installed: the device layer's back-end internals
# (tessel_graphics_vulkan.h, vector.h, tg_assert.h), the socket wrapper
# (net_platform.h) and the game's own modules.

# The network part alone. libsodium is found by the package file on the
# consumer's machine (SnakePlatform::sodium), not baked in as a path.
add_library(snake_net_package STATIC $<TARGET_OBJECTS:snake_net_objs>)
set_target_properties(snake_net_package PROPERTIES
  OUTPUT_NAME snake_platform_net
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package
  EXPORT_NAME net)
target_include_directories(snake_net_package INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(snake_net_package INTERFACE
  Threads::Threads $<INSTALL_INTERFACE:SnakePlatform::sodium> $<$<PLATFORM_ID:Windows>:ws2_32>)

# With it, the same objects the executable carries (the shader modules
# among them).
add_library(snake_platform_package STATIC $<TARGET_OBJECTS:snake_platform_objs>)
set_target_properties(snake_platform_package PROPERTIES
  OUTPUT_NAME snake_platform
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/package
  EXPORT_NAME platform)
target_include_directories(snake_platform_package INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_definitions(snake_platform_package INTERFACE VK_NO_PROTOTYPES)
target_link_libraries(snake_platform_package INTERFACE
  snake_net_package SDL2::SDL2 ${CMAKE_DL_LIBS} Threads::Threads $<$<PLATFORM_ID:Windows>:ws2_32>)
if(TARGET Vulkan::Headers)
  target_link_libraries(snake_platform_package INTERFACE Vulkan::Headers)
endif()
# Building the one target (as tools/run.sh does) makes all that installs.
add_dependencies(snake_platform_package snake_font snake_net_package)

install(TARGETS snake_net_package EXPORT SnakePlatformNetTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS snake_platform_package EXPORT SnakePlatformTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${SNAKE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/snake_platform)
install(FILES ${CMAKE_BINARY_DIR}/font.dds DESTINATION ${CMAKE_INSTALL_DATADIR}/snake_platform)

set(SNAKE_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SnakePlatform)
# Two files of targets, so that a program asking only for "net" never
# reads the one that names SDL2 and Vulkan.
install(EXPORT SnakePlatformNetTargets NAMESPACE SnakePlatform::
  DESTINATION ${SNAKE_PACKAGE_CMAKE_DIR})
install(EXPORT SnakePlatformTargets NAMESPACE SnakePlatform::
  DESTINATION ${SNAKE_PACKAGE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SnakePlatformConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/SnakePlatformConfig.cmake
  INSTALL_DESTINATION ${SNAKE_PACKAGE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/SnakePlatformConfigVersion.cmake
  VERSION 1.0.0 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/SnakePlatformConfig.cmake
              ${CMAKE_BINARY_DIR}/package/SnakePlatformConfigVersion.cmake
  DESTINATION ${SNAKE_PACKAGE_CMAKE_DIR})
