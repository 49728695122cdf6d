# The library as users link it: the public header alone, and an install
# that an out-of-tree program builds against.
add_test(NAME install.header
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_header.sh ${CMAKE_SOURCE_DIR}/library/ovra.h)
set_tests_properties(install.header PROPERTIES LABELS install)
