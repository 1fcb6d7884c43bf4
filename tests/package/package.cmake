# Label "package": the set-up and the platform layer as a package.
#   package_example    cmake --install, examples/ built against the prefix
#                      only, run on lavapipe with validation
#   package_run_path   tools/run.sh from scratch; what it uses is on its lists,
#                      its screenshot shows the apple, cmake --install works after it
#   package_run_no_frame
#                      tools/run.sh with a game that never draws: one line, a
#                      non-zero status and no screenshot
#   package_docs       every code excerpt of docs/platform.md is in the source
#   package_net_only   the network component alone, without SDL2 or Vulkan
set(SNAKE_PACKAGE_TESTS ${CMAKE_CURRENT_LIST_DIR})

add_test(NAME package_example COMMAND ${XVFB_RUN} bash ${SNAKE_PACKAGE_TESTS}/example.sh)
set_tests_properties(package_example PROPERTIES LABELS package TIMEOUT 600
  ENVIRONMENT "SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SNAKE_BINARY_DIR=${CMAKE_BINARY_DIR}")

# Builds the game in a directory of its own.
add_test(NAME package_run_path COMMAND bash ${SNAKE_PACKAGE_TESTS}/run_path_packages.sh)
set_tests_properties(package_run_path PROPERTIES LABELS package TIMEOUT 1800 PROCESSORS 2
  ENVIRONMENT "SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# The files the guide may quote: each is built and run by the tests above or
# by the main build (the echo programs, run by test_udp_examples; net_pong,
# run by e2e_net_pong and package_example; the GPU test of the guide's
# surprises; the duel, run by e2e_duel).
add_test(NAME package_docs
  COMMAND python3 ${SNAKE_PACKAGE_TESTS}/check_docs.py ${CMAKE_SOURCE_DIR} docs/platform.md --
          examples/hello_platform.cpp examples/CMakeLists.txt examples/net_pong.cpp
          tools/udp_echo_server.cpp tools/udp_echo_client.cpp tests/gpu/test_guide_surprises.cpp
          src/duel/rollback.cpp src/duel/link.cpp)
set_tests_properties(package_docs PROPERTIES LABELS package)

# A window that never shows a drawn frame, as the game run by tools/run.sh.
add_executable(package_blank_window ${SNAKE_PACKAGE_TESTS}/blank_window.c)
target_link_libraries(package_blank_window PRIVATE X11)
add_test(NAME package_run_no_frame COMMAND bash ${SNAKE_PACKAGE_TESTS}/run_no_frame.sh)
set_tests_properties(package_run_no_frame PROPERTIES LABELS package TIMEOUT 300
  ENVIRONMENT "SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR};BLANK_WINDOW=$<TARGET_FILE:package_blank_window>")

# The network component alone: net_lobby built against SnakePlatform::net
# where SDL2 and Vulkan cannot be found, a host and three players.
add_test(NAME package_net_only COMMAND bash ${SNAKE_PACKAGE_TESTS}/net_only.sh)
set_tests_properties(package_net_only PROPERTIES LABELS package TIMEOUT 600
  ENVIRONMENT "SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SNAKE_BINARY_DIR=${CMAKE_BINARY_DIR}")
