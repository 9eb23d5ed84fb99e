# The include rule of firmware and platform code (see WrenModules.cmake):
# a sim/ header only if a vendor module lists it, nothing under host/,
# tests/ or bench/, no host-only system header.
#
# Included by WrenModules.cmake for the configure-time check, and run as a
# script (cmake -P) by the build-time check:
#   cmake -DROOT=<source dir> -DMODULE=<name> -DLAYER=<layer> -DALLOWED_FILE=<file>
#         -DFILES_FILE=<file> -DSTAMP=<file> -P WrenIncludeCheck.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# System headers that stand for the host: threads, clocks, files, sockets,
# processes, iostreams and the libraries of the simulator and the tests. On
# the chip there is no such thing; firmware reaches the same services
# through the kernel layer and the HAL.
set(WREN_HOST_ONLY_HEADERS
  thread mutex shared_mutex condition_variable future semaphore latch barrier stop_token
  ctime time.h
  iostream istream ostream sstream fstream iomanip filesystem
  csignal signal.h pthread.h unistd.h fcntl.h poll.h termios.h dirent.h dlfcn.h sched.h
  pty.h netdb.h ifaddrs.h)
set(WREN_HOST_ONLY_PREFIXES
  sys/ netinet/ arpa/ net/ linux/ boost/ CLI/ nlohmann/ gtest/ gmock/ benchmark/)

# wren_include_check(<out> ROOT <dir> ALLOWED <header>... FILES <file>...)
# Sets <out> to one message per forbidden include ("file:line: ..."), empty
# when every include is allowed. Files outside ROOT (a dependency's own
# sources) are not checked.
function(wren_include_check out)
  cmake_parse_arguments(ARG "" "ROOT" "ALLOWED;FILES" ${ARGN})
  set(errors)
  foreach(file IN LISTS ARG_FILES)
    file(RELATIVE_PATH relative_file ${ARG_ROOT} ${file})
    if(relative_file MATCHES "^\\.\\./")
      continue()
    endif()
    get_filename_component(file_dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
        continue()
      endif()
      set(kind ${CMAKE_MATCH_1})
      set(path ${CMAKE_MATCH_2})
      set(reason)
      if(kind STREQUAL "<")
        if(path IN_LIST WREN_HOST_ONLY_HEADERS)
          set(reason "<${path}> is a host-only header")
        else()
          foreach(prefix IN LISTS WREN_HOST_ONLY_PREFIXES)
            string(FIND "${path}" "${prefix}" at)
            if(at EQUAL 0)
              set(reason "<${path}> is a host-only header")
              break()
            endif()
          endforeach()
        endif()
      else()
        # A quoted include names a file of the tree, from the root or from
        # the including file's folder.
        set(target ${path})
        if(NOT EXISTS ${ARG_ROOT}/${path} AND EXISTS ${file_dir}/${path})
          get_filename_component(absolute ${file_dir}/${path} ABSOLUTE)
          file(RELATIVE_PATH target ${ARG_ROOT} ${absolute})
        endif()
        string(REGEX MATCH "^(host|tests|bench)/" area "${target}")
        string(REGEX MATCH "^tests/" in_tests "${relative_file}")
        if(area AND NOT (area STREQUAL "tests/" AND in_tests))
          # (Firmware-side helpers of the tests may include the tests' headers.)
          string(REPLACE "/" "" area "${area}")
          set(reason "\"${path}\" is ${area} code")
        elseif(target MATCHES "^sim/" AND NOT target IN_LIST ARG_ALLOWED)
          set(reason "\"${path}\" is a simulator header, not a vendor-call half's")
        endif()
      endif()
      if(reason)
        # The line number, for the message: count the lines before it.
        file(READ ${file} content)
        string(FIND "${content}" "${line}" position)
        set(number "?")
        if(position GREATER_EQUAL 0)
          string(SUBSTRING "${content}" 0 ${position} before)
          string(REGEX MATCHALL "\n" newlines "${before}")
          list(LENGTH newlines number)
          math(EXPR number "${number} + 1")
        endif()
        list(APPEND errors "${relative_file}:${number}: ${reason}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${errors} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${ALLOWED_FILE} allowed)
  file(STRINGS ${FILES_FILE} files)
  wren_include_check(errors ROOT ${ROOT} ALLOWED ${allowed} FILES ${files})
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "layering: ${LAYER} module '${MODULE}' includes what it must not:\n  ${text}")
  endif()
  file(TOUCH ${STAMP})
endif()
