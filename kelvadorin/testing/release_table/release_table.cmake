# The release table written once for the C and Python interfaces' tests,
# which apply every patch in it (the command's own test makes its own).
add_executable(release_table kelvadorin/testing/release_table/release_table_main.cpp)
target_link_libraries(release_table PRIVATE kdr_testing)
add_dependencies(release_table kdr sample_world)
add_test(NAME patch.release_table
         COMMAND release_table $<TARGET_FILE:kdr> $<TARGET_FILE:sample_world> ${PROJECT_BINARY_DIR}/release-table)
set_tests_properties(patch.release_table PROPERTIES FIXTURES_SETUP release_table TIMEOUT 900)
