# Runs generate_version.cmake on throw-away trees and checks the header it
# writes. Inputs: GIT_EXECUTABLE, GENERATOR, TEMPLATE, WORK_DIR.

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/tree")
set(tree "${WORK_DIR}/tree")
set(header "${WORK_DIR}/version_build.h")
# The build directory usually sits inside the project's own repository; git
# must not climb out of the throw-away tree into it.
set(ENV{GIT_CEILING_DIRECTORIES} "${WORK_DIR}")

function(generate git_executable)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${tree} -DGIT_EXECUTABLE=${git_executable} -DTARGET_NUMBER=0x17
      -DTEMPLATE=${TEMPLATE} -DOUTPUT=${header} -P ${GENERATOR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "generator failed: ${result}")
  endif()
endfunction()

function(expect scenario name value)
  file(READ "${header}" content)
  string(FIND "${content}" "${name} = ${value};" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${scenario}: expected `${name} = ${value};` in\n${content}")
  endif()
endfunction()

function(expect_fallbacks scenario)
  expect("${scenario}" "kGitHash[]" "\"00000000\"")
  expect("${scenario}" "kGitBranch[]" "\"unknown\"")
  expect("${scenario}" "kRelease[]" "\"r0\"")
  expect("${scenario}" "kGitOrigin[]" "\"local\"")
  expect("${scenario}" "kDirty" "false")
  expect("${scenario}" "kTarget" "0x17")
endfunction()

function(git)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -c user.name=test -c user.email=test@example.com -c commit.gpgsign=false ${ARGN}
    WORKING_DIRECTORY "${tree}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(git_output "${output}" PARENT_SCOPE)
endfunction()

file(WRITE "${tree}/source.c" "int x;\n")

generate("")
expect_fallbacks("without git")

generate("${GIT_EXECUTABLE}")
expect_fallbacks("outside a repository")

git(init --quiet)
generate("${GIT_EXECUTABLE}")
expect_fallbacks("in a repository without a commit")

git(checkout --quiet -b "topic/\"quoted\"")
git(add source.c)
git(commit --quiet -m first)
git(remote add origin "https://builder:s3cret@example.com/team/wren.git")
git(rev-parse HEAD)
string(SUBSTRING "${git_output}" 0 8 short_hash)
generate("${GIT_EXECUTABLE}")
expect("clean repository" "kGitHash[]" "\"${short_hash}\"")
expect("clean repository" "kGitBranch[]" "\"topic/\\\"quoted\\\"\"")
expect("clean repository" "kRelease[]" "\"r1\"")
expect("clean repository" "kGitOrigin[]" "\"https://example.com/team/wren.git\"")
expect("clean repository" "kDirty" "false")

file(WRITE "${tree}/new.c" "int y;\n")
generate("${GIT_EXECUTABLE}")
expect("untracked file" "kDirty" "true")

file(REMOVE "${tree}/new.c")
file(APPEND "${tree}/source.c" "int z;\n")
generate("${GIT_EXECUTABLE}")
expect("modified file" "kDirty" "true")

file(REMOVE_RECURSE "${WORK_DIR}")
