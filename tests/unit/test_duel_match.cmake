# The duel's match, rollback and replay file. Built without contraction like
# the match itself, so the rules the tests instantiate give the same bits.
target_link_libraries(${TEST_TARGET} PRIVATE snake_duel_logic)
target_compile_options(${TEST_TARGET} PRIVATE -ffp-contract=off)
