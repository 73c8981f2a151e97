# The JavaScript reader's conformance tests under Node's test runner: the C++
# toolkit writes the archives (the sample world converted by kdr, the damaged
# ones its reader's tests use, a 1,000,000-entry one) and what it reads from
# them, and the tests compare. Reported skipped only when node is missing.
add_executable(js_conformance_fixtures kelvadorin/testing/js_conformance/js_conformance_fixtures.cpp)
# xxHash: the checksums of the zstd frames it makes by hand.
target_link_libraries(js_conformance_fixtures PRIVATE kdr_testing nlohmann_json::nlohmann_json PkgConfig::XXHASH)
# The table of mistakes' archives come from mistake_fixtures, where the build has it.
add_test(NAME js_reader.conformance
         COMMAND ${PROJECT_SOURCE_DIR}/web/reader/test/run_conformance.sh $<TARGET_FILE:kdr>
                 $<TARGET_FILE:sample_world> $<TARGET_FILE:js_conformance_fixtures> ${PROJECT_BINARY_DIR}/js-reader
                 "$<$<TARGET_EXISTS:mistake_fixtures>:$<TARGET_FILE:mistake_fixtures>>")
set_tests_properties(js_reader.conformance PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 900)
