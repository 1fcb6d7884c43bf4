# The example programs run as child processes of the test.
target_compile_definitions(${TEST_TARGET} PRIVATE
  UDP_ECHO_SERVER="$<TARGET_FILE:udp_echo_server>"
  UDP_ECHO_CLIENT="$<TARGET_FILE:udp_echo_client>")
add_dependencies(${TEST_TARGET} udp_echo_server udp_echo_client)
