# The UDP echo example pair: a server and a client of the packet layer.
foreach(prog udp_echo_server udp_echo_client)
  add_executable(${prog} ${CMAKE_CURRENT_SOURCE_DIR}/${prog}.cpp)
  target_link_libraries(${prog} PRIVATE snake_platform)
endforeach()
