# The table generator in script mode: rows come out in table order whatever
# the order of registration, missing rows leave no trace, an unknown key or a
# second registration of one stops the configure step.
include(${APPLICATIONS_CMAKE})

function(expect_contains text fragment)
  string(FIND "${text}" "${fragment}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected to find:\n${fragment}\nin:\n${text}")
  endif()
endfunction()

wren_application_tables_source(empty)
expect_contains("${empty}" "const MirelInternalApplication* const MIREL_SERVICES = nullptr;\nconst size_t MIREL_SERVICES_COUNT = 0;")
expect_contains("${empty}" "const size_t MIREL_ON_SYSTEM_START_COUNT = 0;")
expect_contains("${empty}" "const size_t MIREL_CLI_COMMANDS_COUNT = 0;")

wren_register_service(NAME MatterSrv APPID matter ENTRY matter_srv STACK 8192)
wren_register_startup_hook(ENTRY nvm_on_system_start STACK 2048)
wren_register_service(NAME CliIntercomSrv APPID cli_intercom ENTRY cli_intercom_srv STACK 2048)
wren_register_startup_hook(ENTRY cli_on_system_start STACK 512)
wren_register_cli_command(NAME uptime ENTRY cli_command_uptime STACK 2048)
wren_register_cli_command(NAME crash ENTRY crash_cli_command STACK 2048 FLAGS CliCommandFlagParallelSafe)
wren_application_tables_source(text)
expect_contains("${text}" "    {&cli_intercom_srv, \"CliIntercomSrv\", \"cli_intercom\", 2048},\n    {&matter_srv, \"MatterSrv\", \"matter\", 8192},\n};")
expect_contains("${text}" "const size_t MIREL_SERVICES_COUNT = 2;")
expect_contains("${text}" "int32_t matter_srv(void* context);")
expect_contains("${text}" "    {&cli_on_system_start, 512},\n    {&nvm_on_system_start, 2048},\n};")
expect_contains("${text}" "void nvm_on_system_start();")
expect_contains("${text}" "    {&crash_cli_command, \"crash\", 2048, static_cast<CliCommandFlag>(CliCommandFlagParallelSafe)},\n    {&cli_command_uptime, \"uptime\", 2048, static_cast<CliCommandFlag>(CliCommandFlagDefault)},\n};")

foreach(bad IN ITEMS
    "wren_register_service(NAME X APPID nope ENTRY x STACK 1024)"
    "wren_register_service(NAME X APPID wifi ENTRY x STACK 1026)"
    "wren_register_startup_hook(ENTRY nvm_on_system_start STACK 512)\nwren_register_startup_hook(ENTRY nvm_on_system_start STACK 512)"
    "wren_register_cli_command(NAME top ENTRY cli_command_top)")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/generate_tables_bad.cmake)
  file(WRITE ${script} "include(${APPLICATIONS_CMAKE})\n${bad}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${script} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    message(FATAL_ERROR "accepted: ${bad}")
  endif()
endforeach()
message(STATUS "generator ok")
