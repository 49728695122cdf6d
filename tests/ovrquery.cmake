# ovrquery from the outside, in the test bed.
add_executable(test_ovrquery ${CMAKE_CURRENT_LIST_DIR}/ovrquery/test_ovrquery.cpp)
target_link_libraries(test_ovrquery PRIVATE GTest::gtest GTest::gtest_main)
ovra_bed_test(NAME ovrquery.cli COMMAND test_ovrquery LABELS e2e
  ENVIRONMENT "OVRQUERY=$<TARGET_FILE:ovrquery>")
