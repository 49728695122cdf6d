# addrcheck.cmake - the address/text checker run over a table of texts.
# getaddrinfo with AI_NUMERICHOST never asks a nameserver, so these runs need
# no private network.
add_test(NAME addrcheck_table
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/addrcheck/run.sh $<TARGET_FILE:addrcheck> table
          ${CMAKE_CURRENT_SOURCE_DIR}/addrcheck/cases.txt)
add_test(NAME addrcheck_args
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/addrcheck/run.sh $<TARGET_FILE:addrcheck> args)
set_tests_properties(addrcheck_table addrcheck_args PROPERTIES LABELS addrcheck)
