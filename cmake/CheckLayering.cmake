# Checks the includes of one library or test program against the layers
# (see pw_layering_checks in the top CMakeLists.txt). Run as
#   cmake -DARGS=<target>.cmake -DSTAMP=<file> -P CheckLayering.cmake
# ARGS sets TARGET, ROOT (the source folder), FILES (absolute paths),
# ALLOWED (the folders of the components the target reaches through its
# dependencies) and COMPONENT_DIRS (the folders of every component).
#
# Each `#include "..."` of a file names a header of some component, the one
# whose folder is the longest prefix of the path. It is allowed when that
# component is the file's own, or one in ALLOWED and the path has no
# internal/ part. A header outside internal/ never includes an internal one.
# Includes that name no component's folder are not checked. On a violation
# the build fails, naming file, line and include; the stamp is written only
# when every include is allowed.
cmake_minimum_required(VERSION 3.25)
include(${ARGS})

function(owner path out_var)
  set(best "")
  set(best_len 0)
  foreach(dir IN LISTS COMPONENT_DIRS)
    string(LENGTH "${dir}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    if(head STREQUAL "${dir}/" AND len GREATER best_len)
      set(best ${dir})
      set(best_len ${len})
    endif()
  endforeach()
  set(${out_var} "${best}" PARENT_SCOPE)
endfunction()

set(errors "")
foreach(file IN LISTS FILES)
  file(RELATIVE_PATH rel ${ROOT} ${file})
  owner("${rel}" own)
  set(public_header FALSE)
  if(rel MATCHES "\\.h$" AND NOT rel MATCHES "(^|/)internal/")
    set(public_header TRUE)
  endif()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(inc "${CMAKE_MATCH_1}")
    owner("${inc}" theirs)
    if(theirs STREQUAL "")
      continue()
    endif()
    set(internal FALSE)
    if(inc MATCHES "(^|/)internal/")
      set(internal TRUE)
    endif()
    if(public_header AND internal)
      list(APPEND errors "${rel}: public header includes internal header \"${inc}\"")
    elseif(theirs STREQUAL own)
      continue()
    elseif(internal)
      list(APPEND errors "${rel}: \"${inc}\" is internal to ${theirs}/")
    elseif(NOT theirs IN_LIST ALLOWED)
      list(APPEND errors "${rel}: \"${inc}\" belongs to ${theirs}/, which ${TARGET} does not depend on")
    endif()
  endforeach()
endforeach()

if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "Include against the layers in ${TARGET}:\n  ${text}\n"
    "Include only the component's own headers and those of the components in its DEPS "
    "(see CONTRIBUTING.md, \"Components and layers\").")
endif()
file(TOUCH ${STAMP})
