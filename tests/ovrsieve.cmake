# ovrsieve: its cache of lookups on its own, and the program from the
# outside in the test bed.
add_executable(test_ovrsieve_addrcache ${CMAKE_CURRENT_LIST_DIR}/ovrsieve/test_addrcache.cpp
  ${CMAKE_SOURCE_DIR}/programs/ovrsieve/addrcache.cpp)
target_include_directories(test_ovrsieve_addrcache PRIVATE ${CMAKE_SOURCE_DIR}/programs/ovrsieve
  ${CMAKE_SOURCE_DIR}/library ${CMAKE_SOURCE_DIR}/hooks)
target_link_libraries(test_ovrsieve_addrcache PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_ovrsieve_addrcache DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

add_executable(test_ovrsieve ${CMAKE_CURRENT_LIST_DIR}/ovrsieve/test_ovrsieve.cpp)
target_link_libraries(test_ovrsieve PRIVATE GTest::gtest GTest::gtest_main)
ovra_bed_test(NAME ovrsieve.cli COMMAND test_ovrsieve LABELS e2e
  ENVIRONMENT "OVRSIEVE=$<TARGET_FILE:ovrsieve>" "OVRSIEVE_RECORD=$<TARGET_FILE:ovrsieve_record>"
  "OVRSIEVE_PLAYBACK=$<TARGET_FILE:ovrsieve_playback>")
add_dependencies(test_ovrsieve ovrsieve ovrsieve_record ovrsieve_playback ovra_responder)

# The program reaches the platform only through the hooks; the signal
# handler that puts blocking mode back is the one exception (signals.cpp
# says why), so its unit is left out.
add_test(NAME hooks.symbols.ovrsieve
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/hooks/check_symbols.sh
    $<TARGET_FILE:ovra_hooked> $<TARGET_FILE:ovra_static>
    "$<FILTER:$<TARGET_OBJECTS:ovrsieve_main>,EXCLUDE,signals\\.cpp\\.o$>"
  COMMAND_EXPAND_LISTS)
set_tests_properties(hooks.symbols.ovrsieve PROPERTIES LABELS unit)
