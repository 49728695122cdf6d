# End-to-end tests of the library: real nameservers in the test bed (NSD,
# Unbound and the misbehaving responder), driven through every event-loop
# integration.  Each suite runs in a bed of its own.

if(NOT COMMAND ovra_bed_test)
  include(${CMAKE_CURRENT_LIST_DIR}/bed.cmake)
endif()

add_executable(e2e_library ${CMAKE_CURRENT_LIST_DIR}/e2e/test_library.cpp)
target_link_libraries(e2e_library PRIVATE ovra_static GTest::gtest GTest::gtest_main)
add_dependencies(e2e_library ovra_responder)

foreach(suite AllDrivers/Drivers TcpStream Retransmission TcpBroken Interrupted)
  string(REPLACE "/" "." name ${suite})
  ovra_bed_test(NAME e2e.library.${name} COMMAND e2e_library --gtest_filter=${suite}.*
    LABELS e2e TIMEOUT 300)
endforeach()
