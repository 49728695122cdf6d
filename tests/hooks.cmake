# Every call the hooked library and the programs make to the platform goes
# through a hook, and nothing allocates behind the hooks.
add_test(NAME hooks.symbols
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/hooks/check_symbols.sh
    $<TARGET_FILE:ovra_hooked> $<TARGET_FILE:ovra_static> $<TARGET_OBJECTS:ovrquery_main>
  COMMAND_EXPAND_LISTS)
set_tests_properties(hooks.symbols PROPERTIES LABELS unit)
