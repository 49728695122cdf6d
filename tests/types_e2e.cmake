# The record types end to end: the library against the bed's NSD and
# Unbound, record sets compared with dig's.
add_executable(test_types_e2e ${CMAKE_CURRENT_LIST_DIR}/e2e_types/test_types_e2e.cpp)
target_include_directories(test_types_e2e PRIVATE ${CMAKE_SOURCE_DIR}/library)
target_link_libraries(test_types_e2e PRIVATE ovra_static GTest::gtest GTest::gtest_main)
ovra_bed_test(NAME types.e2e COMMAND test_types_e2e LABELS e2e TIMEOUT 300)
