# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree of the Debian
# package: manual pages and the changelog are compressed with gzip -9n, as
# Debian's policy asks (no name or time stamp in the gzip header, so the same
# files give the same package).
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/man[1-9]/*.[1-9]")
file(GLOB_RECURSE changelogs "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*/changelog")
foreach(file IN LISTS pages changelogs)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9nf ${file} failed")
  endif()
endforeach()
if(NOT pages)
  message(WARNING "no manual page in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
