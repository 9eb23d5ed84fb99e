# The chip build's size report (cmake -P): text, data and bss of each
# module's archive, the totals, and the totals against the chip's memory
# (flash holds text and data, RAM data and bss), with a warning when they
# exceed it.
#   -DSIZE_TOOL=arm-none-eabi-size -DARCHIVES="name=path|name=path|..."
#   -DFLASH_BYTES=N -DRAM_BYTES=N
# The figures are the archives' whole contents: the final link drops what
# nothing references (sections per function and object), so an image is
# smaller.
string(REPLACE "|" ";" archives "${ARCHIVES}")

# `text` filled with blanks to `width` characters, on its left (numbers) or
# on its right (names).
function(pad text width side out)
  string(LENGTH "${text}" length)
  if(length LESS width)
    math(EXPR missing "${width} - ${length}")
    string(REPEAT " " ${missing} spaces)
    if(side STREQUAL "left")
      set(text "${spaces}${text}")
    else()
      set(text "${text}${spaces}")
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(row name text data bss out)
  pad("${name}" 42 right name)
  pad("${text}" 9 left text)
  pad("${data}" 9 left data)
  pad("${bss}" 9 left bss)
  set(${out} "${name}${text}${data}${bss}" PARENT_SCOPE)
endfunction()

set(total_text 0)
set(total_data 0)
set(total_bss 0)
row("module" "text" "data" "bss" line)
set(report "${line}\n")
set(test_rows "")
foreach(entry IN LISTS archives)
  string(REGEX MATCH "^([^=]+)=([^=]+)=(.*)$" ignored "${entry}")
  set(name ${CMAKE_MATCH_1})
  set(kind ${CMAKE_MATCH_2})
  set(path ${CMAKE_MATCH_3})
  execute_process(COMMAND ${SIZE_TOOL} -t ${path} OUTPUT_VARIABLE out RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "size report: ${SIZE_TOOL} failed on ${path}: ${error}")
  endif()
  # The last line: "<text> <data> <bss> <dec> <hex> (TOTALS)".
  string(REGEX MATCH "([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)[ \t]+[0-9]+[ \t]+[0-9a-f]+[ \t]+\\(TOTALS\\)" totals "${out}")
  if(NOT totals)
    message(FATAL_ERROR "size report: no totals from ${SIZE_TOOL} for ${path}:\n${out}")
  endif()
  if(kind STREQUAL "test")
    row("${name}" ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} line)
    string(APPEND test_rows "${line}\n")
    continue()
  endif()
  math(EXPR total_text "${total_text} + ${CMAKE_MATCH_1}")
  math(EXPR total_data "${total_data} + ${CMAKE_MATCH_2}")
  math(EXPR total_bss "${total_bss} + ${CMAKE_MATCH_3}")
  row("${name}" ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} line)
  string(APPEND report "${line}\n")
endforeach()
row("total of the image (wren_firmware)" ${total_text} ${total_data} ${total_bss} line)
string(APPEND report "${line}\n")
if(test_rows)
  string(APPEND report "not linked into the image (test images, or not used yet; not in the total):\n${test_rows}")
endif()

function(share used budget out)
  math(EXPR tenths "(${used} * 1000 + ${budget} / 2) / ${budget}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR fraction "${tenths} % 10")
  set(${out} "${whole}.${fraction} %" PARENT_SCOPE)
endfunction()
math(EXPR flash_used "${total_text} + ${total_data}")
math(EXPR ram_used "${total_data} + ${total_bss}")
share(${flash_used} ${FLASH_BYTES} flash_share)
share(${ram_used} ${RAM_BYTES} ram_share)
string(APPEND report "flash (text + data): ${flash_used} of ${FLASH_BYTES} bytes (${flash_share})\n")
string(APPEND report "RAM (data + bss, the heap included): ${ram_used} of ${RAM_BYTES} bytes (${ram_share})\n")
string(APPEND report "(archive contents before the link drops unreferenced sections)")
message("Size report of the chip build (Cortex-M4)\n${report}")
# Said loudly, but the build goes on: the figures are the archives' (the
# link drops some of it) and the budget is this build's setting.
if(flash_used GREATER FLASH_BYTES OR ram_used GREATER RAM_BYTES)
  message(WARNING "size report: the image's archives exceed the chip's memory (flash ${flash_used} of "
                  "${FLASH_BYTES}, RAM ${ram_used} of ${RAM_BYTES} bytes)")
endif()
