# What the binary says it is (quiz_assets_build_info): the project's version, from the
# VERSION file, and the commit it was configured from. Outside a git checkout, or without
# git, the commit is "unknown". The commit is read when CMake configures, so a build after
# a new commit without a reconfigure still names the old one; scripts/test reconfigures.
find_package(Git QUIET)
set(QUIZ_ASSETS_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE failed)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    set(QUIZ_ASSETS_COMMIT ${commit})
  endif()
endif()
