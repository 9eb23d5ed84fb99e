# The include rule of firmware code (cmake/WrenIncludeCheck.cmake) against a
# throw-away tree: each forbidden include is named with its file and line,
# and what is allowed passes.
#   cmake -DROOT_SOURCE=<project> -DWORK_DIR=<scratch> -P include_check_test.cmake
include(${ROOT_SOURCE}/cmake/WrenIncludeCheck.cmake)

set(root ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/lib/fw ${root}/sim/soc ${root}/host/link ${root}/tests/helper)
foreach(header sim/soc/core.h sim/soc/uart_model.h host/link/frame.h lib/fw/local.h tests/helper/side.h)
  file(WRITE ${root}/${header} "#pragma once\n")
endforeach()

function(expect_errors name content expected)
  file(WRITE ${root}/lib/fw/${name}.cpp "${content}")
  wren_include_check(errors ROOT ${root} ALLOWED sim/soc/core.h FILES ${root}/lib/fw/${name}.cpp)
  if(NOT "${errors}" STREQUAL "${expected}")
    message(FATAL_ERROR "${name}:\n  expected: ${expected}\n  got:      ${errors}")
  endif()
endfunction()

expect_errors(allowed
  "#include <cstdint>\n#include <vector>\n#include \"sim/soc/core.h\"\n#include \"lib/fw/local.h\"\n#include \"local.h\"\n"
  "")
expect_errors(model_header
  "#include <cstdint>\n\n#include \"sim/soc/uart_model.h\"\n"
  "lib/fw/model_header.cpp:3: \"sim/soc/uart_model.h\" is a simulator header, not a vendor-call half's")
expect_errors(host_header
  "#include \"host/link/frame.h\"\n"
  "lib/fw/host_header.cpp:1: \"host/link/frame.h\" is host code")
expect_errors(through_a_relative_path
  "// a comment\n#include \"../../sim/soc/uart_model.h\"\n"
  "lib/fw/through_a_relative_path.cpp:2: \"../../sim/soc/uart_model.h\" is a simulator header, not a vendor-call half's")
expect_errors(system_headers
  "#include <thread>\n#include <sys/socket.h>\n#  include <boost/context/fiber.hpp>\n#include <atomic>\n"
  "lib/fw/system_headers.cpp:1: <thread> is a host-only header;lib/fw/system_headers.cpp:2: <sys/socket.h> is a host-only header;lib/fw/system_headers.cpp:3: <boost/context/fiber.hpp> is a host-only header")
expect_errors(test_header
  "#include \"tests/helper/side.h\"\n"
  "lib/fw/test_header.cpp:1: \"tests/helper/side.h\" is tests code")
expect_errors(commented_out
  "// #include <thread>\n/* #include \"host/link/frame.h\" */\n"
  "")

# A firmware-side helper of the tests may include the tests' headers.
file(WRITE ${root}/tests/helper/side.cpp "#include \"tests/helper/side.h\"\n#include \"host/link/frame.h\"\n")
wren_include_check(errors ROOT ${root} ALLOWED sim/soc/core.h FILES ${root}/tests/helper/side.cpp)
if(NOT errors STREQUAL "tests/helper/side.cpp:2: \"host/link/frame.h\" is host code")
  message(FATAL_ERROR "test helper: ${errors}")
endif()

# A dependency's own sources (outside the tree) are not checked.
file(WRITE ${WORK_DIR}/outside.c "#include <unistd.h>\n")
wren_include_check(errors ROOT ${root} ALLOWED sim/soc/core.h FILES ${WORK_DIR}/outside.c)
if(errors)
  message(FATAL_ERROR "outside the tree: ${errors}")
endif()
file(REMOVE_RECURSE ${root})
