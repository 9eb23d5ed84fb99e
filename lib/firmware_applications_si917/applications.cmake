# The boot tables: applications register their rows here and the build
# writes the tables of services, start-up hooks and shell commands from
# what was registered.
#
# Each application's CMakeLists calls, once per row it provides:
#
#   wren_register_service(NAME <thread name> APPID <appid> ENTRY <function>
#                         STACK <bytes> TARGET <library target>)
#   wren_register_startup_hook(ENTRY <function> STACK <bytes> TARGET <target>)
#   wren_register_cli_command(NAME <command> ENTRY <function> STACK <bytes>
#                             [FLAGS <CliCommandFlag expression>] TARGET <target>)
#
# A row appears in its table only when it is registered, and always at its
# fixed place in the order below (the boot order does not depend on the
# order in which CMake reads the applications). A key outside these lists,
# or one registered twice, stops the configure step. The TARGET is linked
# into the tables, so the entry functions are found at link time.
#
# Two images are generated: the production tables
# (firmware_applications_si917_tables, linked by wren_firmware) and the test
# image's (firmware_applications_si917_test_tables, linked by
# wren_firmware_test), which add the services registered with
# wren_register_test_service (same arguments as wren_register_service)
# after the production ones.
#
# Everything lives in global properties, so the functions work from any
# directory and also in script mode (the generator's own test).

# Services by application id, hooks by entry function, commands by name.
set_property(GLOBAL PROPERTY WREN_SERVICE_ORDER
  cli_intercom intercom_watchdog intercom input tls_crypto wifi status_lights ble matter)
set_property(GLOBAL PROPERTY WREN_STARTUP_HOOK_ORDER
  cli_on_system_start startup_dfu_hook_on_system_start network_on_system_start
  crypto_backup_server_init nvm_on_system_start sl_info_on_system_start)
set_property(GLOBAL PROPERTY WREN_CLI_COMMAND_ORDER
  crash crypto_test ble_usart_echo ble_test nvm_test top ble_ibeacon free wifi_cli_test
  free_blocks crypto wifi_calibration wifi_rf_test log echo uptime ble_per_test)
# Services of the test image only: tests and benchmarks boot the production
# services followed by these (see wren_register_test_service).
set_property(GLOBAL PROPERTY WREN_TEST_SERVICE_ORDER
  link_echo)

function(_wren_register_row kind key row target)
  get_property(order GLOBAL PROPERTY WREN_${kind}_ORDER)
  list(FIND order "${key}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "boot tables: '${key}' is not a row of the ${kind} table (known: ${order})")
  endif()
  get_property(existing GLOBAL PROPERTY WREN_${kind}_ROW_${key} SET)
  if(existing)
    message(FATAL_ERROR "boot tables: '${key}' is registered twice in the ${kind} table")
  endif()
  set_property(GLOBAL PROPERTY WREN_${kind}_ROW_${key} "${row}")
  if(target)
    if(kind STREQUAL "TEST_SERVICE")
      set_property(GLOBAL APPEND PROPERTY WREN_TEST_APPLICATION_TARGETS ${target})
    else()
      set_property(GLOBAL APPEND PROPERTY WREN_APPLICATION_TARGETS ${target})
    endif()
  endif()
endfunction()

function(_wren_require_arguments function_name)
  foreach(name IN LISTS ARGN)
    if("${ARG_${name}}" STREQUAL "")
      message(FATAL_ERROR "${function_name}: ${name} is required")
    endif()
  endforeach()
endfunction()

function(_wren_require_stack function_name stack)
  if(NOT stack MATCHES "^[0-9]+$" OR stack EQUAL 0)
    message(FATAL_ERROR "${function_name}: STACK must be a positive number of bytes, got '${stack}'")
  endif()
  math(EXPR remainder "${stack} % 4")
  if(NOT remainder EQUAL 0)
    message(FATAL_ERROR "${function_name}: STACK must be a multiple of 4, got '${stack}'")
  endif()
endfunction()

function(wren_register_service)
  cmake_parse_arguments(ARG "" "NAME;APPID;ENTRY;STACK;TARGET" "" ${ARGN})
  _wren_require_arguments(wren_register_service NAME APPID ENTRY STACK)
  _wren_require_stack(wren_register_service "${ARG_STACK}")
  _wren_register_row(SERVICE "${ARG_APPID}" "${ARG_NAME}|${ARG_APPID}|${ARG_ENTRY}|${ARG_STACK}" "${ARG_TARGET}")
endfunction()

# A service that only the test image starts, after the production services
# (same arguments as wren_register_service; the APPID must be in
# WREN_TEST_SERVICE_ORDER). The production tables never contain it.
function(wren_register_test_service)
  cmake_parse_arguments(ARG "" "NAME;APPID;ENTRY;STACK;TARGET" "" ${ARGN})
  _wren_require_arguments(wren_register_test_service NAME APPID ENTRY STACK)
  _wren_require_stack(wren_register_test_service "${ARG_STACK}")
  _wren_register_row(TEST_SERVICE "${ARG_APPID}" "${ARG_NAME}|${ARG_APPID}|${ARG_ENTRY}|${ARG_STACK}" "${ARG_TARGET}")
endfunction()

function(wren_register_startup_hook)
  cmake_parse_arguments(ARG "" "ENTRY;STACK;TARGET" "" ${ARGN})
  _wren_require_arguments(wren_register_startup_hook ENTRY STACK)
  _wren_require_stack(wren_register_startup_hook "${ARG_STACK}")
  _wren_register_row(STARTUP_HOOK "${ARG_ENTRY}" "${ARG_ENTRY}|${ARG_STACK}" "${ARG_TARGET}")
endfunction()

function(wren_register_cli_command)
  cmake_parse_arguments(ARG "" "NAME;ENTRY;STACK;FLAGS;TARGET" "" ${ARGN})
  _wren_require_arguments(wren_register_cli_command NAME ENTRY STACK)
  _wren_require_stack(wren_register_cli_command "${ARG_STACK}")
  if("${ARG_FLAGS}" STREQUAL "")
    set(ARG_FLAGS CliCommandFlagDefault)
  endif()
  _wren_register_row(CLI_COMMAND "${ARG_NAME}" "${ARG_NAME}|${ARG_ENTRY}|${ARG_STACK}|${ARG_FLAGS}" "${ARG_TARGET}")
endfunction()

# The registered rows of one table, in table order, as a list of
# "|"-separated fields.
function(_wren_table_rows kind out)
  get_property(order GLOBAL PROPERTY WREN_${kind}_ORDER)
  set(rows)
  foreach(key IN LISTS order)
    get_property(row GLOBAL PROPERTY WREN_${kind}_ROW_${key})
    if(NOT "${row}" STREQUAL "")
      list(APPEND rows "${row}")
    endif()
  endforeach()
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

# Emits one table: declarations of its entries, the rows, the pointer and the
# count. An empty table has no array at all (C++ has no empty arrays): its
# pointer is null and its count 0.
function(_wren_emit_table out type table_name declarations rows)
  list(LENGTH rows count)
  set(text "")
  foreach(declaration IN LISTS declarations)
    string(APPEND text "${declaration}\n")
  endforeach()
  if(count EQUAL 0)
    string(APPEND text "const ${type}* const ${table_name} = nullptr;\n")
  else()
    string(APPEND text "static const ${type} ${table_name}_ROWS[] = {\n")
    foreach(row IN LISTS rows)
      string(APPEND text "    ${row},\n")
    endforeach()
    string(APPEND text "};\nconst ${type}* const ${table_name} = ${table_name}_ROWS;\n")
  endif()
  string(APPEND text "const size_t ${table_name}_COUNT = ${count};\n\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The C++ source of the three tables, from what is registered now. With
# TEST, the tables of the test image: the test services follow the
# production ones.
function(wren_application_tables_source out)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  set(text "// Generated by the build from the registered applications. Do not edit.\n")
  string(APPEND text "#include \"lib/firmware_applications_si917/applications.h\"\n\n")

  _wren_table_rows(SERVICE service_rows)
  if(ARG_TEST)
    _wren_table_rows(TEST_SERVICE test_service_rows)
    list(APPEND service_rows ${test_service_rows})
  endif()
  set(declarations)
  set(rows)
  foreach(row IN LISTS service_rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 appid)
    list(GET fields 2 entry)
    list(GET fields 3 stack)
    list(APPEND declarations "int32_t ${entry}(void* context)\;")
    list(APPEND rows "{&${entry}, \"${name}\", \"${appid}\", ${stack}}")
  endforeach()
  _wren_emit_table(table MirelInternalApplication MIREL_SERVICES "${declarations}" "${rows}")
  string(APPEND text "${table}")

  _wren_table_rows(STARTUP_HOOK hook_rows)
  set(declarations)
  set(rows)
  foreach(row IN LISTS hook_rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 entry)
    list(GET fields 1 stack)
    list(APPEND declarations "void ${entry}()\;")
    list(APPEND rows "{&${entry}, ${stack}}")
  endforeach()
  _wren_emit_table(table MirelInternalOnStartHook MIREL_ON_SYSTEM_START "${declarations}" "${rows}")
  string(APPEND text "${table}")

  _wren_table_rows(CLI_COMMAND command_rows)
  set(declarations)
  set(rows)
  foreach(row IN LISTS command_rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 entry)
    list(GET fields 2 stack)
    list(GET fields 3 flags)
    list(APPEND declarations "void ${entry}(PipeSide* pipe, KesuString* args, void* context)\;")
    list(APPEND rows "{&${entry}, \"${name}\", ${stack}, static_cast<CliCommandFlag>(${flags})}")
  endforeach()
  _wren_emit_table(table MirelInternalCommandApplication MIREL_CLI_COMMANDS "${declarations}" "${rows}")
  string(APPEND text "${table}")

  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Run at the end of the top-level directory, once every application has had
# its say: writes the tables (only when their text changes, so an unchanged
# configuration rebuilds nothing) and links the registered applications into
# `tables_target`. With TEST, the test image's tables and applications.
function(_wren_write_application_tables output tables_target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(ARG_TEST)
    wren_application_tables_source(text TEST)
  else()
    wren_application_tables_source(text)
  endif()
  file(CONFIGURE OUTPUT "${output}" CONTENT "${text}" @ONLY)
  get_property(targets GLOBAL PROPERTY WREN_APPLICATION_TARGETS)
  if(ARG_TEST)
    get_property(test_targets GLOBAL PROPERTY WREN_TEST_APPLICATION_TARGETS)
    list(APPEND targets ${test_targets})
  endif()
  if(targets)
    list(REMOVE_DUPLICATES targets)
    target_link_libraries(${tables_target} PRIVATE ${targets})
  endif()
endfunction()
