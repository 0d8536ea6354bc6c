# The library version is the project release plus the short hash of the checked-out commit,
# fixed when the build is configured ("0000000" outside a git checkout).
set(LUMORA_BUILD_HASH "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE lumora_git_hash
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE lumora_git_result)
  if(lumora_git_result EQUAL 0 AND lumora_git_hash MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${lumora_git_hash}0000000" 0 7 LUMORA_BUILD_HASH)
  endif()
endif()
set(LUMORA_LIBRARY_VERSION "${PROJECT_VERSION}+${LUMORA_BUILD_HASH}")
message(STATUS "lumora version ${LUMORA_LIBRARY_VERSION}")
