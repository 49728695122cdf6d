# Harness tests.  They need the hooked library and the harness units, so each
# is its own program here rather than a plain unit test: the glue unit
# supplies main and the tracking allocator, and the test's Hmain runs
# GoogleTest.

set(OVRA_HARNESS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/harness)

# ovra_harness_test(NAME SOURCE OBJECT_LIBRARIES...)
function(ovra_harness_test name src)
  set(objs)
  foreach(lib ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_executable(${name} ${OVRA_HARNESS_TESTS}/${src} ${objs})
  target_compile_definitions(${name} PRIVATE OVRA_HOOKED=1)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/library
    ${CMAKE_SOURCE_DIR}/hooks ${CMAKE_SOURCE_DIR}/harness ${OVRA_HARNESS_TESTS})
  target_link_libraries(${name} PRIVATE ovra_hooked GTest::gtest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS harness)
endfunction()

# The common layer under a capturing stand-in flavour (in the test itself).
ovra_harness_test(harness_trace_test test_trace.cpp hook_common hook_glue)
# The record flavour and the tracking allocator, against the real kernel.
ovra_harness_test(harness_record_test test_record.cpp hook_common hook_record hook_glue)
# The playback flavour: log reader, hooks and fuzzraw dump.
ovra_harness_test(harness_playback_test test_playback.cpp hook_common hook_playback hook_glue)

# A small hooked program, built as record and playback, for the round trip.
add_library(hprog_main OBJECT ${OVRA_HARNESS_TESTS}/hprog.cpp)
target_compile_options(hprog_main PRIVATE ${OVRA_STRICT_FLAGS})
target_include_directories(hprog_main PRIVATE ${CMAKE_SOURCE_DIR}/hooks ${CMAKE_SOURCE_DIR}/harness)
add_executable(hprog_record $<TARGET_OBJECTS:hprog_main> $<TARGET_OBJECTS:hook_common>
  $<TARGET_OBJECTS:hook_record> $<TARGET_OBJECTS:hook_glue>)
target_link_libraries(hprog_record PRIVATE ovra_hooked)
add_executable(hprog_playback $<TARGET_OBJECTS:hprog_main> $<TARGET_OBJECTS:hook_common>
  $<TARGET_OBJECTS:hook_playback> $<TARGET_OBJECTS:hook_glue>)
target_link_libraries(hprog_playback PRIVATE ovra_hooked)

add_executable(harness_roundtrip_test ${OVRA_HARNESS_TESTS}/test_roundtrip.cpp)
target_compile_definitions(harness_roundtrip_test PRIVATE
  HPROG_RECORD="$<TARGET_FILE:hprog_record>" HPROG_PLAYBACK="$<TARGET_FILE:hprog_playback>")
target_include_directories(harness_roundtrip_test PRIVATE ${OVRA_HARNESS_TESTS})
target_link_libraries(harness_roundtrip_test PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(harness_roundtrip_test hprog_record hprog_playback)
gtest_discover_tests(harness_roundtrip_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS harness)

# The raw-fuzz flavour, its input given the playback builds' way.
ovra_harness_test(harness_rawfuzz_test test_rawfuzz.cpp hook_common hook_rawfuzz hook_glue)

# The small program again, driven by the fuzz driver in both fuzz flavours.
add_executable(hprog_fuzz $<TARGET_OBJECTS:hprog_main> $<TARGET_OBJECTS:hook_common>
  $<TARGET_OBJECTS:hook_playback> $<TARGET_OBJECTS:hook_fuzzdriver>)
target_link_libraries(hprog_fuzz PRIVATE ovra_hooked)
add_executable(hprog_rawfuzz $<TARGET_OBJECTS:hprog_main> $<TARGET_OBJECTS:hook_common>
  $<TARGET_OBJECTS:hook_rawfuzz> $<TARGET_OBJECTS:hook_fuzzdriver>)
target_link_libraries(hprog_rawfuzz PRIVATE ovra_hooked)
add_executable(harness_fuzzdriver_test ${OVRA_HARNESS_TESTS}/test_fuzzdriver.cpp)
target_compile_definitions(harness_fuzzdriver_test PRIVATE
  HPROG_FUZZ="$<TARGET_FILE:hprog_fuzz>" HPROG_RAWFUZZ="$<TARGET_FILE:hprog_rawfuzz>")
target_link_libraries(harness_fuzzdriver_test PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(harness_fuzzdriver_test hprog_fuzz hprog_rawfuzz)
gtest_discover_tests(harness_fuzzdriver_test DISCOVERY_MODE PRE_TEST PROPERTIES LABELS harness)
