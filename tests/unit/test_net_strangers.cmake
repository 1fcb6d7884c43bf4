# The echo pair and the stranger (tests/e2e/net_stranger.cpp) run as child
# processes of the test, on loopback addresses.
if(NOT WIN32)
  add_executable(e2e_net_stranger ${CMAKE_CURRENT_SOURCE_DIR}/e2e/net_stranger.cpp)
  target_link_libraries(e2e_net_stranger PRIVATE snake_platform)
  target_compile_definitions(${TEST_TARGET} PRIVATE
    UDP_ECHO_SERVER="$<TARGET_FILE:udp_echo_server>"
    UDP_ECHO_CLIENT="$<TARGET_FILE:udp_echo_client>"
    NET_STRANGER="$<TARGET_FILE:e2e_net_stranger>")
  add_dependencies(${TEST_TARGET} udp_echo_server udp_echo_client e2e_net_stranger)
endif()
