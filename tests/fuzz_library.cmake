# The library's own fuzz targets (fuzz/library), built with the project's
# compiler against a main that feeds them each saved input: the seed corpora
# and every saved finding replay in the plain and the sanitized build, with
# no libFuzzer.  The targets run the library on a pretend network; the bed
# keeps even that away from any real configuration.
set(OVRA_FUZZ_LIBRARY ${CMAKE_SOURCE_DIR}/fuzz/library)
foreach(target reply config addrtext)
  add_executable(fuzz_replay_${target} ${OVRA_FUZZ_LIBRARY}/${target}_target.cpp
    ${OVRA_FUZZ_LIBRARY}/fakenet.cpp ${OVRA_FUZZ_LIBRARY}/replay_main.cpp)
  target_include_directories(fuzz_replay_${target} PRIVATE ${OVRA_FUZZ_LIBRARY})
  target_link_libraries(fuzz_replay_${target} PRIVATE ovra_hooked)
  ovra_bed_test(NAME fuzz.library.${target} COMMAND fuzz_replay_${target}
    ${OVRA_FUZZ_LIBRARY}/corpus/${target} ${OVRA_FUZZ_LIBRARY}/findings/${target}
    NO_SERVERS LABELS fuzz TIMEOUT 600)
endforeach()
