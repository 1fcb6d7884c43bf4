# The command line of snake_duel.
target_link_libraries(${TEST_TARGET} PRIVATE snake_duel_logic)
