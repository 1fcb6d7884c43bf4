# libsodium directly, as the session layer uses it.
target_link_libraries(${TEST_TARGET} PRIVATE snake_sodium)
