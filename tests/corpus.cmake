# The regression corpus: recorded runs of the programs replayed with their
# playback builds.  Needs no network and no test bed; tests/corpus/record
# (re)records the cases inside the bed.  See tests/corpus/README.md.
set(OVRA_CORPUS_PROGRAMS ovrquery ovrnamer ovrsieve ovrprobe)
add_executable(test_corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/test_corpus.cpp)
target_compile_definitions(test_corpus PRIVATE
  OVRA_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/corpus/cases"
  OVRA_CORPUS_LIST="${CMAKE_CURRENT_LIST_DIR}/corpus/cases.list"
  OVRA_PROGRAM_DIR="$<TARGET_FILE_DIR:ovrquery_playback>")
target_link_libraries(test_corpus PRIVATE GTest::gtest GTest::gtest_main)
set(OVRA_CORPUS_BUILDS)
foreach(p ${OVRA_CORPUS_PROGRAMS})
  if(TARGET ${p}_playback)
    list(APPEND OVRA_CORPUS_BUILDS ${p}_record ${p}_playback ${p}_fuzz ${p}_rawfuzz)
  endif()
endforeach()
add_dependencies(test_corpus ${OVRA_CORPUS_BUILDS})
gtest_discover_tests(test_corpus DISCOVERY_MODE PRE_TEST PROPERTIES LABELS corpus)

# Re-recording, for developers: `ninja corpus_record` (as root; runs the bed).
add_custom_target(corpus_record
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/corpus/record -B ${CMAKE_BINARY_DIR}
  DEPENDS ${OVRA_CORPUS_BUILDS} ovra_responder
  USES_TERMINAL
  COMMENT "Recording the regression corpus in the test bed")
