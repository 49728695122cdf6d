# The ovrquery regression corpus: recorded runs replayed with
# ovrquery_playback.  Needs no network and no test bed; tests/corpus/record
# (re)records the cases inside the bed.  See tests/corpus/README.md.
add_executable(test_corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/test_corpus.cpp)
target_compile_definitions(test_corpus PRIVATE
  OVRA_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus/cases"
  OVRA_CORPUS_LIST="${CMAKE_CURRENT_LIST_DIR}/corpus/cases.list"
  OVRQUERY_PLAYBACK="$<TARGET_FILE:ovrquery_playback>")
target_link_libraries(test_corpus PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(test_corpus ovrquery_playback)
gtest_discover_tests(test_corpus DISCOVERY_MODE PRE_TEST PROPERTIES LABELS corpus)

# Re-recording, for developers: `ninja corpus_record` (as root; runs the bed).
add_custom_target(corpus_record
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/corpus/record -B ${CMAKE_BINARY_DIR}
  DEPENDS ovrquery_record ovrquery_playback ovra_responder
  USES_TERMINAL
  COMMENT "Recording the ovrquery regression corpus in the test bed")
