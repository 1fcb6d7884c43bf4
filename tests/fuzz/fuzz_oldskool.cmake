# The platform library is built without coverage instrumentation; compile
# the drawing layer into the target so its branches guide the search. The
# library's copies are never pulled in: nothing here needs another of their
# members.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/shared/oldskool_graphics.cpp
                                      ${CMAKE_SOURCE_DIR}/src/shared/oldskool_utils.cpp)
