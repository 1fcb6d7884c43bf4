# The platform library is built without coverage instrumentation, which
# leaves the fuzzer blind inside the decoder; compile the decoder into the
# target itself so its branches guide the search. The library's copy is
# never pulled in: nothing here needs another of its members.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/src/shared/tessel_dds.cpp)

# Start from small valid files of each shape so the run spends its time
# past the header checks.
file(GLOB _dds_seeds ${CMAKE_SOURCE_DIR}/tests/data/dds/seeds/*.dds)
file(COPY ${_dds_seeds} DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/corpus_${TEST_TARGET})
