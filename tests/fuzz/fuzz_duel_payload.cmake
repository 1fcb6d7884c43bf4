# The duel's payload reader is compiled into the target itself, so that its
# branches guide the search; the game logic it replays records into comes
# from the library.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/duel/duel.cpp)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/duel)
target_link_libraries(${TEST_TARGET} PRIVATE snake_game)
