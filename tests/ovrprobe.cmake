# ovrprobe from the outside, in the test bed: its grammar, its answers from
# NSD, Unbound and the responder, and how it waits.
add_executable(test_ovrprobe ${CMAKE_CURRENT_LIST_DIR}/ovrprobe/test_ovrprobe.cpp)
target_link_libraries(test_ovrprobe PRIVATE GTest::gtest GTest::gtest_main)
add_dependencies(test_ovrprobe ovrprobe ovrprobe_record ovra_responder)
ovra_bed_test(NAME ovrprobe.cli COMMAND test_ovrprobe LABELS e2e
  ENVIRONMENT "OVRPROBE=$<TARGET_FILE:ovrprobe>" "OVRPROBE_RECORD=$<TARGET_FILE:ovrprobe_record>")

# ovrprobe reaches the platform only through the hooks and allocates only
# through them.
add_test(NAME ovrprobe.symbols
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/hooks/check_symbols.sh
    $<TARGET_FILE:ovra_hooked> $<TARGET_FILE:ovra_static> $<TARGET_OBJECTS:ovrprobe_main>
  COMMAND_EXPAND_LISTS)
set_tests_properties(ovrprobe.symbols PROPERTIES LABELS unit)
