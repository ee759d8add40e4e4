# Read by cpack as it begins each package (CPACK_PROJECT_CONFIG_FILE). The
# packages are made in a private temporary folder and only copied to where
# they go (the build folder, or cpack's -B), so that no work of cpack's is
# left there; and rpmbuild, which splits its folders' paths at spaces, works
# under a path without one. cpack copies a package out after the last
# script it runs, so the run's work folder outlives it: each package removes
# the work of the one before, and each run the folder of the run before.
get_property(work GLOBAL PROPERTY deckpost_package_work_folder)
if(work)
  file(REMOVE_RECURSE "${work}/_CPack_Packages")
else()
  set(record "${CPACK_DECKPOST_WORK_RECORD}")
  if(EXISTS "${record}")
    file(READ "${record}" previous)
    if(previous MATCHES "^/[^ ]*/deckpost-cpack\\.[A-Za-z0-9]+$" AND IS_DIRECTORY "${previous}")
      file(REMOVE_RECURSE "${previous}")
    endif()
    file(REMOVE "${record}")
  endif()
  set(temporary "$ENV{TMPDIR}")
  if(NOT temporary MATCHES "^/[^ ]*$")
    set(temporary /tmp)
  endif()
  execute_process(COMMAND mktemp -d "${temporary}/deckpost-cpack.XXXXXX"
    OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE "${record}" "${work}")
  set_property(GLOBAL PROPERTY deckpost_package_work_folder "${work}")
endif()
set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_PACKAGE_DIRECTORY}")
set(CPACK_PACKAGE_DIRECTORY "${work}")
