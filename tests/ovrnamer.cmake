# ovrnamer, the log rewriter: its address finder on its own, the program from
# the outside in the test bed, and its objects in the hook check.
add_executable(test_ovrnamer_addrfind ${CMAKE_CURRENT_LIST_DIR}/ovrnamer/test_addrfind.cpp
  ${CMAKE_SOURCE_DIR}/programs/ovrnamer/addrfind.cpp)
target_include_directories(test_ovrnamer_addrfind PRIVATE ${CMAKE_SOURCE_DIR}/programs/ovrnamer)
target_link_libraries(test_ovrnamer_addrfind PRIVATE GTest::gtest GTest::gtest_main)
gtest_discover_tests(test_ovrnamer_addrfind DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

add_executable(test_ovrnamer ${CMAKE_CURRENT_LIST_DIR}/ovrnamer/test_ovrnamer.cpp)
target_link_libraries(test_ovrnamer PRIVATE GTest::gtest GTest::gtest_main)
ovra_bed_test(NAME ovrnamer.cli COMMAND test_ovrnamer LABELS e2e
  ENVIRONMENT "OVRNAMER=$<TARGET_FILE:ovrnamer>")

add_test(NAME hooks.symbols.ovrnamer
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/hooks/check_symbols.sh
    $<TARGET_FILE:ovra_hooked> $<TARGET_FILE:ovra_static> $<TARGET_OBJECTS:ovrnamer_main>
  COMMAND_EXPAND_LISTS)
set_tests_properties(hooks.symbols.ovrnamer PROPERTIES LABELS unit)
