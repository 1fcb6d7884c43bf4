# The duel program's logic.
target_link_libraries(${TEST_TARGET} PRIVATE snake_duel_logic)
