# The duel's wire and the match each side runs from it.
target_link_libraries(${TEST_TARGET} PRIVATE snake_duel_logic)
target_compile_options(${TEST_TARGET} PRIVATE -ffp-contract=off)
