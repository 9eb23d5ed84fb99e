# Module helpers.
#
# Every library target of the project is declared with wren_module(), which
# records its layer:
#
#   firmware  portable firmware: the kernel layer, the HAL, the link, the
#             shell, services. Built for the simulator and for the chip.
#   platform  portable platform code under the firmware: the RTOS kernel and
#             its chip port. Built for the simulator (the kernel) and for
#             the chip.
#   vendor    a firmware-facing half that exists only in the simulator: the
#             vendor calls of a model (sim/soc, sim/nwp) and the RTOS's
#             simulator port. Its HEADERS are what firmware compiles
#             against; a chip build provides the same functions from the
#             vendor's drivers and registers, so it skips this module.
#   sim       the simulator: engine, models, board, bridges, the program.
#   host      host tools and the host end of the link.
#   common    I/O-free code that the simulator and the host tools share
#             (never firmware).
#
# wren_check_modules() then fails the configure step when
# - a module links a layer it must not see:
#     firmware -> firmware, platform, vendor
#     platform -> platform, vendor
#     vendor   -> vendor, platform, sim, common
#     sim      -> sim, common
#     host     -> host, common
#     common   -> common
# - a firmware or platform source (or a header beside it) includes a sim/
#   header that no vendor module lists in its HEADERS, anything under host/,
#   tests/ or bench/, or a host-only system header (threads, clocks, files,
#   sockets, iostreams, the host's libraries).
# The include rule is checked again at build time whenever a checked file
# changes, so an edit fails the next build without a reconfigure.
# Tests, benchmarks and programs are free to link anything.
#
# The chip build (WREN_CHIP_BUILD, preset m4) configures only the firmware
# and platform modules (WREN_FIRMWARE_MODULES, WREN_PLATFORM_MODULES) and compiles
# them for the Cortex-M4; the vendor-call halves they link are left out
# (their headers stay: the firmware compiles against them) and listed by
# wren_chip_build_report(), with a size report per module. So that nothing
# escapes the chip build, every firmware (platform) module must come from a
# folder of WREN_FIRMWARE_MODULES (WREN_PLATFORM_MODULES).

include(${CMAKE_CURRENT_LIST_DIR}/WrenIncludeCheck.cmake)

set(WREN_WARNINGS
  -Wall -Wextra -Wpedantic -Werror
  # -Wnon-virtual-dtor and -Woverloaded-virtual are C++'s own (the lwIP and
  # mbedTLS glue is C).
  -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align -Wunused
  $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

set(WREN_LAYERS firmware platform vendor sim host common)

function(wren_warnings target)
  target_compile_options(${target} PRIVATE ${WREN_WARNINGS})
endfunction()

# The firmware's compile settings: no exceptions (a standard-container error
# ends in abort, hence "AbortHandler"), and the C library's entry points
# mapped to the firmware's own implementations (see the prelude for why this
# is per file in the simulator). Also for test-side helpers that must be
# compiled as firmware is.
function(wren_firmware_settings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
    -include ${PROJECT_SOURCE_DIR}/lib/kesu/core/firmware_prelude.h)
endfunction()

# wren_module(<name> LAYER <layer> [INTERFACE] [HEADERS <header>...] SOURCES <source>...)
#
# HEADERS (vendor modules): the module's firmware-facing headers, relative to
# its folder; firmware may include exactly these of the simulator's headers.
function(wren_module name)
  cmake_parse_arguments(ARG "INTERFACE" "LAYER" "SOURCES;HEADERS" ${ARGN})
  if(NOT ARG_LAYER)
    message(FATAL_ERROR "wren_module(${name}): LAYER is required (one of ${WREN_LAYERS})")
  endif()
  if(NOT ARG_LAYER IN_LIST WREN_LAYERS)
    message(FATAL_ERROR "wren_module(${name}): unknown LAYER ${ARG_LAYER} (one of ${WREN_LAYERS})")
  endif()
  if(ARG_HEADERS AND NOT ARG_LAYER STREQUAL "vendor")
    message(FATAL_ERROR "wren_module(${name}): HEADERS are for vendor modules")
  endif()
  foreach(header IN LISTS ARG_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "wren_module(${name}): header ${header} does not exist")
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    set_property(GLOBAL APPEND PROPERTY WREN_VENDOR_HEADERS ${relative})
  endforeach()

  if(WREN_CHIP_BUILD AND NOT ARG_LAYER MATCHES "^(firmware|platform)$")
    message(FATAL_ERROR "wren_module(${name}): a ${ARG_LAYER} module in the chip build "
                        "(only firmware and platform folders belong to it)")
  endif()

  if(ARG_INTERFACE)
    add_library(${name} INTERFACE)
  else()
    foreach(source IN LISTS ARG_SOURCES)
      get_source_file_property(generated ${source} GENERATED)
      if(NOT generated AND NOT IS_ABSOLUTE ${source} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
        message(FATAL_ERROR "wren_module(${name}): source ${source} does not exist")
      endif()
    endforeach()
    add_library(${name} STATIC ${ARG_SOURCES})
    wren_warnings(${name})
    if(ARG_LAYER STREQUAL "firmware")
      wren_firmware_settings(${name})
    endif()
  endif()
  set_property(TARGET ${name} PROPERTY WREN_LAYER ${ARG_LAYER})
  set_property(GLOBAL APPEND PROPERTY WREN_MODULES ${name})
endfunction()

function(_wren_layer_allows from to out)
  set(allowed_firmware firmware platform vendor)
  set(allowed_platform platform vendor)
  set(allowed_vendor vendor platform sim common)
  set(allowed_sim sim common)
  set(allowed_host host common)
  set(allowed_common common)
  if(to IN_LIST allowed_${from})
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The link edges: a module's own link libraries against its layer's rule.
function(_wren_check_links module)
  get_target_property(layer ${module} WREN_LAYER)
  get_target_property(type ${module} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${module} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${module} LINK_LIBRARIES)
  endif()
  if(NOT deps)
    return()
  endif()
  foreach(dep IN LISTS deps)
    # A PRIVATE dependency of an archive appears as $<LINK_ONLY:dep>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(NOT TARGET ${dep})
      continue()
    endif()
    get_target_property(dep_layer ${dep} WREN_LAYER)
    if(NOT dep_layer)
      continue()
    endif()
    _wren_layer_allows(${layer} ${dep_layer} ok)
    if(NOT ok)
      set(allowed_firmware "firmware, platform or vendor")
      set(allowed_platform "platform or vendor")
      set(allowed_vendor "vendor, platform, sim or common")
      set(allowed_sim "sim or common")
      set(allowed_host "host or common")
      set(allowed_common "common")
      message(FATAL_ERROR "layering: ${layer} module '${module}' must not link ${dep_layer} module '${dep}' "
                          "(a ${layer} module links ${allowed_${layer}} modules)")
    endif()
  endforeach()
endfunction()

# The files of a firmware or platform module whose includes are checked: its
# sources and the headers beside them (generated sources are ours).
function(_wren_checked_files module out)
  get_target_property(dir ${module} SOURCE_DIR)
  get_target_property(sources ${module} SOURCES)
  set(files)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    if(EXISTS ${source})
      list(APPEND files ${source})
    endif()
  endforeach()
  # (A firmware-side helper of the tests shares its folder with test code.)
  if(NOT dir MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
    file(GLOB headers ${dir}/*.h)
    list(APPEND files ${headers})
  endif()
  list(REMOVE_DUPLICATES files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(wren_check_modules)
  get_property(modules GLOBAL PROPERTY WREN_MODULES)
  get_property(vendor_headers GLOBAL PROPERTY WREN_VENDOR_HEADERS)
  set(allowed_file ${CMAKE_BINARY_DIR}/wren_include_check/vendor_headers.txt)
  string(REPLACE ";" "\n" allowed_text "${vendor_headers}")
  file(CONFIGURE OUTPUT ${allowed_file} CONTENT "${allowed_text}\n")

  foreach(module IN LISTS modules)
    _wren_check_links(${module})
    get_target_property(layer ${module} WREN_LAYER)
    get_target_property(type ${module} TYPE)
    if(NOT layer MATCHES "^(firmware|platform)$" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    _wren_checked_files(${module} files)
    wren_include_check(errors ROOT ${PROJECT_SOURCE_DIR} ALLOWED ${vendor_headers} FILES ${files})
    if(errors)
      list(JOIN errors "\n  " text)
      message(FATAL_ERROR "layering: ${layer} module '${module}' includes what it must not:\n  ${text}")
    endif()

    # The same check at build time, whenever one of the files changes.
    set(list_file ${CMAKE_BINARY_DIR}/wren_include_check/${module}.files)
    string(REPLACE ";" "\n" files_text "${files}")
    file(CONFIGURE OUTPUT ${list_file} CONTENT "${files_text}\n")
    set(stamp ${CMAKE_BINARY_DIR}/wren_include_check/${module}.ok)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DMODULE=${module} -DLAYER=${layer}
        -DALLOWED_FILE=${allowed_file} -DFILES_FILE=${list_file} -DSTAMP=${stamp}
        -P ${PROJECT_SOURCE_DIR}/cmake/WrenIncludeCheck.cmake
      DEPENDS ${files} ${allowed_file} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/WrenIncludeCheck.cmake
      COMMENT "Checking the includes of ${module}"
      VERBATIM)
    add_custom_target(${module}_include_check DEPENDS ${stamp})
    add_dependencies(${module} ${module}_include_check)
  endforeach()

  # Every firmware and platform module is in the chip build: its folder (a
  # platform module's, or a folder above it) is listed.
  foreach(module IN LISTS modules)
    get_target_property(layer ${module} WREN_LAYER)
    get_target_property(dir ${module} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(folder MATCHES "^tests/")
      continue()
    endif()
    if(layer STREQUAL "firmware" AND NOT folder IN_LIST WREN_FIRMWARE_MODULES)
      message(FATAL_ERROR "firmware module '${module}' (${folder}) is not in WREN_FIRMWARE_MODULES "
                          "(CMakeLists.txt): the chip build would leave it out")
    endif()
    if(layer STREQUAL "platform")
      set(listed FALSE)
      foreach(platform_folder IN LISTS WREN_PLATFORM_MODULES)
        if(folder STREQUAL platform_folder OR folder MATCHES "^${platform_folder}/")
          set(listed TRUE)
        endif()
      endforeach()
      if(NOT listed)
        message(FATAL_ERROR "platform module '${module}' (${folder}) is not in WREN_PLATFORM_MODULES "
                            "(CMakeLists.txt): the chip build would leave it out")
      endif()
    endif()
  endforeach()
endfunction()

# The targets `target` links, itself included, directly or through others.
function(_wren_link_closure target out)
  set(found ${target})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(deps ${current} LINK_LIBRARIES)
    get_target_property(interface_deps ${current} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface_deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep AND NOT dep MATCHES "^::@" AND TARGET ${dep} AND NOT dep IN_LIST found)
        list(APPEND found ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The chip build's summary, at the end of its configure step: what it
# compiles, what it leaves out and why, and the size report target.
function(wren_chip_build_report)
  get_property(modules GLOBAL PROPERTY WREN_MODULES)
  set(built)
  set(left_out)
  foreach(module IN LISTS modules)
    get_target_property(type ${module} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND built ${module})
    endif()
    get_target_property(deps ${module} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(dep AND NOT dep MATCHES "^::@" AND NOT TARGET ${dep})
        list(APPEND left_out ${dep})
        set_property(GLOBAL APPEND PROPERTY WREN_LINKED_BY_${dep} ${module})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES left_out)
  list(JOIN built " " built_text)
  set(text "Chip build (Cortex-M4): compiles ${built_text}")
  foreach(dep IN LISTS left_out)
    get_property(users GLOBAL PROPERTY WREN_LINKED_BY_${dep})
    list(REMOVE_DUPLICATES users)
    list(JOIN users ", " users_text)
    string(APPEND text "\n  left out: ${dep} (linked by ${users_text}): a vendor-call half that exists only in the "
                       "simulator; firmware compiles against its headers, a chip port provides its calls")
  endforeach()
  string(APPEND text "\n  left out: the simulator (sim/), the host tools (host/, common/), the tests and the "
                     "benchmarks: host programs")
  message(STATUS "${text}")

  # The size report: text, data and bss of each module's archive, and the
  # totals of the shipped image (what wren_firmware links) against the
  # chip's memory, after every build (make size too). Modules the image does
  # not link (the test images', or one nothing uses yet) are listed apart.
  _wren_link_closure(wren_firmware image)
  set(archives)
  foreach(module IN LISTS built)
    if(module IN_LIST image)
      set(kind image)
    else()
      set(kind test)
    endif()
    list(APPEND archives "${module}=${kind}=$<TARGET_FILE:${module}>")
  endforeach()
  list(JOIN archives "|" archives)
  add_custom_target(size ALL
    COMMAND ${CMAKE_COMMAND} -DSIZE_TOOL=${WREN_SIZE_TOOL} "-DARCHIVES=${archives}"
      -DFLASH_BYTES=${WREN_CHIP_FLASH_BYTES} -DRAM_BYTES=${WREN_CHIP_RAM_BYTES}
      -P ${PROJECT_SOURCE_DIR}/cmake/WrenSizeReport.cmake
    DEPENDS ${built}
    COMMENT "Size report"
    VERBATIM)
endfunction()
