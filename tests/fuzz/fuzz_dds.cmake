# Start from small valid files of each shape so the run spends its time
# past the header checks.
file(GLOB _dds_seeds ${CMAKE_CURRENT_SOURCE_DIR}/data/dds/seeds/*.dds)
file(COPY ${_dds_seeds} DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/corpus_${TEST_TARGET})
