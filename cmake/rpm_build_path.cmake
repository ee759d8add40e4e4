# Run by cpack before each package is made. rpmbuild splits its folders'
# paths at spaces, so when the RPM's folder has one, rpmbuild works through
# a link to it from a private temporary folder. cpack copies the package out
# through that link after this script's last chance to run, so the link is
# kept, and each run removes the one left by the run before.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
set(record "${CPACK_TOPLEVEL_DIRECTORY}.link")
if(EXISTS "${record}")
  file(READ "${record}" previous)
  if(previous MATCHES "^/[^ ]*/deckpost-rpm\\.[A-Za-z0-9]+$" AND IS_DIRECTORY "${previous}")
    file(REMOVE_RECURSE "${previous}")
  endif()
  file(REMOVE "${record}")
endif()
if(NOT CPACK_TOPLEVEL_DIRECTORY MATCHES " ")
  return()
endif()
set(temporary "$ENV{TMPDIR}")
if(NOT temporary MATCHES "^/[^ ]*$")
  set(temporary /tmp)
endif()
execute_process(COMMAND mktemp -d "${temporary}/deckpost-rpm.XXXXXX"
  OUTPUT_VARIABLE link_folder OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(CREATE_LINK "${CPACK_TOPLEVEL_DIRECTORY}" "${link_folder}/RPM" SYMBOLIC)
file(WRITE "${record}" "${link_folder}")
set(CPACK_TOPLEVEL_DIRECTORY "${link_folder}/RPM")
