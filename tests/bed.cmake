# The hermetic DNS test bed: the misbehaving responder, the bed's own test,
# and ovra_bed_test() for test groups that need the bed.  See
# tests/bed/README.md.

set(OVRA_BED ${CMAKE_CURRENT_LIST_DIR}/bed/bed)

add_executable(ovra_responder ${CMAKE_CURRENT_LIST_DIR}/bed/responder.cpp)

# ovra_bed_test(NAME <name> COMMAND <cmd> [args...] [NO_SERVERS]
#               [LABELS <label>...] [TIMEOUT <seconds>] [ENVIRONMENT <k=v>...])
#
# Registers a test that runs <cmd> inside `tests/bed/bed run`: private
# network namespace, private /etc/resolv.conf, and (unless NO_SERVERS) NSD on
# 127.0.0.2 and 127.0.0.4 and Unbound on 127.0.0.3.  When <cmd> names a
# target of this project it is replaced by that target's file.  The test
# also sees OVRA_RESPONDER (the responder's path) and OVRA_BUILD_DIR.  Every
# test gets namespaces of its own, so they may run side by side (ctest -j).
function(ovra_bed_test)
  cmake_parse_arguments(PARSE_ARGV 0 BT "NO_SERVERS" "NAME;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT")
  if(NOT BT_NAME OR NOT BT_COMMAND)
    message(FATAL_ERROR "ovra_bed_test: NAME and COMMAND are required")
  endif()
  list(POP_FRONT BT_COMMAND cmd)
  if(TARGET ${cmd})
    set(cmd $<TARGET_FILE:${cmd}>)
  endif()
  set(opts)
  if(BT_NO_SERVERS)
    list(APPEND opts --no-servers)
  endif()
  add_test(NAME ${BT_NAME} COMMAND ${OVRA_BED} run ${opts} -- ${cmd} ${BT_COMMAND})
  if(NOT BT_TIMEOUT)
    set(BT_TIMEOUT 300)
  endif()
  set(env OVRA_RESPONDER=$<TARGET_FILE:ovra_responder> OVRA_BUILD_DIR=${CMAKE_BINARY_DIR} ${BT_ENVIRONMENT})
  set_tests_properties(${BT_NAME} PROPERTIES TIMEOUT ${BT_TIMEOUT} ENVIRONMENT "${env}")
  if(BT_LABELS)
    set_tests_properties(${BT_NAME} PROPERTIES LABELS "${BT_LABELS}")
  endif()
endfunction()

ovra_bed_test(NAME bed.servers COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/bed/test_bed.sh servers
  LABELS bed TIMEOUT 120)
ovra_bed_test(NAME bed.responder COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/bed/test_bed.sh responder
  LABELS bed TIMEOUT 120)
ovra_bed_test(NAME bed.no_servers COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/bed/test_bed.sh no-servers
  NO_SERVERS LABELS bed TIMEOUT 60)
