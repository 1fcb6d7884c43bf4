# The duel's sources are compiled into the target itself so that their
# branches guide the search (the libraries carry no coverage).
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/duel/replay.cpp ${CMAKE_SOURCE_DIR}/src/duel/match.cpp
  ${CMAKE_SOURCE_DIR}/src/duel/portable_maths.cpp)
target_include_directories(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/duel)
target_link_libraries(${TEST_TARGET} PRIVATE snake_game)
