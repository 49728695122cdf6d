# The saved findings of the fuzzing campaigns (fuzz/programs/regress/), each
# replayed once by the fuzz build it was found with.  CI does not fuzz.
add_executable(test_fuzz_regress ${CMAKE_SOURCE_DIR}/fuzz/programs/test_regress.cpp)
target_compile_definitions(test_fuzz_regress PRIVATE
  OVRA_REGRESS_DIR="${CMAKE_SOURCE_DIR}/fuzz/programs/regress"
  OVRA_PROGRAM_DIR="$<TARGET_FILE_DIR:ovrquery_fuzz>")
target_link_libraries(test_fuzz_regress PRIVATE GTest::gtest GTest::gtest_main)
set(OVRA_FUZZ_BUILDS)
foreach(p ovrquery ovrnamer ovrsieve ovrprobe)
  if(TARGET ${p}_fuzz)
    list(APPEND OVRA_FUZZ_BUILDS ${p}_fuzz ${p}_rawfuzz)
  endif()
endforeach()
add_dependencies(test_fuzz_regress ${OVRA_FUZZ_BUILDS})
gtest_discover_tests(test_fuzz_regress DISCOVERY_MODE PRE_TEST PROPERTIES LABELS corpus)
