# state.cmake - tests of the resolver state that read the machine's configuration files.
# They run with a private copy of /etc and no network but loopback, so that
# the files they write and the nameservers they name stay inside the test.
foreach(name test_config_files)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/state/${name}.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/library
    ${CMAKE_CURRENT_SOURCE_DIR}/unit)
  target_link_libraries(${name} PRIVATE ovra_static GTest::gtest GTest::gtest_main)
  add_test(NAME state_${name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/state/private_etc ${CMAKE_CURRENT_BINARY_DIR}/${name}.etc
            -- $<TARGET_FILE:${name}>)
  set_tests_properties(state_${name} PROPERTIES LABELS "state;namespace" SKIP_RETURN_CODE 125)
endforeach()

# Tests that make a chosen allocation fail (tests/unit/failalloc.h).
foreach(name test_setup test_config test_logging test_config_files)
  if(TARGET ${name})
    target_link_options(${name} PRIVATE -Wl,--wrap=malloc -Wl,--wrap=realloc)
  endif()
endforeach()

# The socket and fcntl calls of the state's set-up, made to fail on demand
# (tests/unit/test_setup.cpp).
if(TARGET test_setup)
  target_link_options(test_setup PRIVATE -Wl,--wrap=socket -Wl,--wrap=fcntl)
endif()
