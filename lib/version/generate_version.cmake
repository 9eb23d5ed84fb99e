# Writes the version header from the state of the source tree.
#
#   cmake -DSOURCE_DIR=<tree> -DGIT_EXECUTABLE=<git or empty> -DTARGET_NUMBER=<n>
#         -DTEMPLATE=<version_build.h.in> -DOUTPUT=<version_build.h> -P generate_version.cmake
#
# Run at every build rather than at configure time, so that the hash follows
# new commits without a reconfigure. The header is rewritten only when a value
# changed, so an unchanged tree recompiles nothing.
#
# Without git, or outside a git work tree, the record says so plainly instead
# of failing the build: hash "00000000", branch "unknown", release "r0", not
# dirty, origin "local".

foreach(input SOURCE_DIR TARGET_NUMBER TEMPLATE OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "generate_version.cmake: ${input} is required")
  endif()
endforeach()

# Sets <out> to git's trimmed output, or to "" when git is missing or fails.
function(git_output out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT_EXECUTABLE)
    return()
  endif()
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" ${ARGN}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result EQUAL 0)
    set(${out} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Branch names and remote addresses may hold quotes or backslashes.
function(c_string_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REGEX REPLACE "[\r\n]" "" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(VERSION_GIT_HASH "00000000")
set(VERSION_GIT_BRANCH "unknown")
set(VERSION_RELEASE "r0")
set(VERSION_DIRTY "false")
set(VERSION_GIT_ORIGIN "local")

# The first 8 characters of the full hash, not `--short=8`: the latter grows
# beyond 8 digits when the prefix is ambiguous in the repository.
git_output(full_hash rev-parse --verify --quiet HEAD)
string(LENGTH "${full_hash}" full_hash_length)
if(full_hash MATCHES "^[0-9a-f]+$" AND full_hash_length GREATER_EQUAL 8)
  string(SUBSTRING "${full_hash}" 0 8 VERSION_GIT_HASH)

  git_output(branch rev-parse --abbrev-ref HEAD)
  if(branch)
    set(VERSION_GIT_BRANCH "${branch}")
  endif()

  git_output(count rev-list --count HEAD)
  if(count MATCHES "^[0-9]+$")
    set(VERSION_RELEASE "r${count}")
  endif()

  # Untracked files count: a new source file that is not committed yet still
  # ends up in the build. --no-optional-locks keeps this from taking the index
  # lock under the feet of someone running git in the tree at the same time.
  git_output(changes --no-optional-locks status --porcelain)
  if(NOT changes STREQUAL "")
    set(VERSION_DIRTY "true")
  endif()

  git_output(origin remote get-url origin)
  if(NOT origin)
    git_output(remotes remote)
    if(remotes)
      string(REGEX REPLACE "\n.*" "" first_remote "${remotes}")
      git_output(origin remote get-url "${first_remote}")
    endif()
  endif()
  if(origin)
    # An https address may carry a user name and token; neither belongs in
    # firmware that is handed out.
    string(REGEX REPLACE "^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@" "\\1" origin "${origin}")
    set(VERSION_GIT_ORIGIN "${origin}")
  endif()
endif()

string(TIMESTAMP VERSION_BUILD_DATE "%Y-%m-%d" UTC)
set(VERSION_TARGET "${TARGET_NUMBER}")

c_string_escape(VERSION_GIT_BRANCH "${VERSION_GIT_BRANCH}")
c_string_escape(VERSION_GIT_ORIGIN "${VERSION_GIT_ORIGIN}")

configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
