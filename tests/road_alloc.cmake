# Fault injection for the query-road unit tests: their calls of malloc,
# realloc and sendto (the library's included) are linked to the wrappers
# in tests/unit/failalloc.h and tests/unit/test_transmit.cpp.
if(TARGET test_query)
  target_link_options(test_query PRIVATE -Wl,--wrap=malloc -Wl,--wrap=realloc)
endif()
if(TARGET test_reply)
  target_link_options(test_reply PRIVATE -Wl,--wrap=malloc -Wl,--wrap=realloc)
endif()
if(TARGET test_transmit)
  target_link_options(test_transmit PRIVATE -Wl,--wrap=sendto)
endif()
