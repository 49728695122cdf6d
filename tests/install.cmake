# The library as users link it: the public header alone, and an install
# that an out-of-tree program builds against.  Both compile C; a warning
# fails them as it fails the build (OVRA_WERROR).
if(OVRA_WERROR)
  set(install_werror OVRA_WERROR=1)
else()
  set(install_werror OVRA_WERROR=0)
endif()
add_test(NAME install.header
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_header.sh ${CMAKE_SOURCE_DIR}/library/ovra.h)
set_tests_properties(install.header PROPERTIES LABELS install ENVIRONMENT ${install_werror})

# The installed library serves an out-of-tree C program built both ways.  The
# sanitized build's libraries need the sanitizer runtime, so only the plain
# build is installed and tried.
if(NOT OVRA_SANITIZE)
  ovra_bed_test(NAME install.example
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
      host1.ovra.test mail.ovra.test:mx txt.ovra.test:txt
    LABELS install ENVIRONMENT ${install_werror})
endif()

# The shared library's exported symbols are exactly the header's functions.
add_test(NAME install.exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/check_exports.sh
    ${CMAKE_SOURCE_DIR}/library/ovra.h $<TARGET_FILE:ovra_shared>)
set_tests_properties(install.exports PROPERTIES LABELS install)
