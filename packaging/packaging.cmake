# Installing and packaging (included by the top CMakeLists.txt once the
# podwright target exists):
#   - `cmake --install` puts the program, its manual page and the bash, zsh
#     and fish completions (Linux), or podwright.exe, the README and the
#     PowerShell completion (Windows) in place;
#   - CPack makes the Debian package (DEB) of a Linux build and the zip (ZIP)
#     of a Windows cross build. scripts/package.sh runs both.
#
# The manual page and the completion scripts are what the built program
# prints ("podwright __manpage", "podwright completion SHELL"), made at build
# time, so they cannot drift from --help. PODWRIGHT_DOCS turns that off. A
# cross build leaves it off unless asked, and then runs the program under
# CMAKE_CROSSCOMPILING_EMULATOR (wine), or PODWRIGHT_DOCS_PROGRAM, a build of
# the same sources for the build host, which prints the same bytes.

include(GNUInstallDirs)

# The version the program prints is the project's, which names the packages.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmd/root.h pw_version_line REGEX "kVersion = ")
if(NOT pw_version_line MATCHES "\"v${PROJECT_VERSION}\"")
  message(FATAL_ERROR "cmd/root.h (${pw_version_line}) does not give the project version v${PROJECT_VERSION}")
endif()
# The Debian changelog's newest entry names the same version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog pw_changelog_top LIMIT_COUNT 1)
if(NOT pw_changelog_top MATCHES "^podwright \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins \"${pw_changelog_top}\", not version ${PROJECT_VERSION}")
endif()

if(CMAKE_CROSSCOMPILING)
  set(pw_docs_default OFF)
else()
  set(pw_docs_default ON)
endif()
option(PODWRIGHT_DOCS "Make the manual page and the completion scripts at build time by running the program" ${pw_docs_default})

set(PODWRIGHT_DOCS_PROGRAM "" CACHE FILEPATH "A cross build: the build host's podwright that prints the documents")

set(pw_generated ${PROJECT_BINARY_DIR}/generated)
if(PODWRIGHT_DOCS)
  set(pw_run $<TARGET_FILE:podwright>)
  if(CMAKE_CROSSCOMPILING AND PODWRIGHT_DOCS_PROGRAM)
    set(pw_run ${PODWRIGHT_DOCS_PROGRAM})
  elseif(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "PODWRIGHT_DOCS in a cross build needs CMAKE_CROSSCOMPILING_EMULATOR to run the program")
    endif()
    set(pw_run ${CMAKE_CROSSCOMPILING_EMULATOR} ${pw_run})
  endif()
  if(WIN32)
    set(pw_outputs "podwright-completion.ps1=completion powershell")
  else()
    set(pw_outputs
      "podwright.1=__manpage"
      "podwright.bash=completion bash"
      "_podwright=completion zsh"
      "podwright.fish=completion fish")
  endif()
  set(pw_files)
  foreach(entry IN LISTS pw_outputs)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(file ${pw_generated}/${CMAKE_MATCH_1})
    separate_arguments(args UNIX_COMMAND "${CMAKE_MATCH_2}")
    add_custom_command(OUTPUT ${file}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${file} -P ${PROJECT_SOURCE_DIR}/packaging/capture.cmake -- ${pw_run} ${args}
      DEPENDS podwright ${PROJECT_SOURCE_DIR}/packaging/capture.cmake
      COMMENT "Generating ${CMAKE_MATCH_1} (podwright ${CMAKE_MATCH_2})"
      VERBATIM)
    list(APPEND pw_files ${file})
  endforeach()
  add_custom_target(podwright_docs ALL DEPENDS ${pw_files})
endif()

if(WIN32)
  # The zip is flat: the program, the README and the completion script.
  install(TARGETS podwright RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  if(PODWRIGHT_DOCS)
    install(FILES ${pw_generated}/podwright-completion.ps1 DESTINATION .)
  endif()
  # podwright.exe carries these libraries inside it (static linking); their
  # licences ask for their notices to travel with it. They were built from
  # the Debian source packages whose copyright files the build host has.
  set(pw_notices
    "curl=libcurl4-openssl-dev" "fmt=libfmt-dev" "nghttp2=libnghttp2-14" "openssl=libssl-dev"
    "zlib=libz-mingw-w64-dev" "zstd=libzstd-dev" "nlohmann-json=nlohmann-json3-dev" "mingw-w64-runtime=mingw-w64-x86-64-dev")
  foreach(entry IN LISTS pw_notices)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(notice /usr/share/doc/${CMAKE_MATCH_2}/copyright)
    if(EXISTS ${notice})
      install(FILES ${notice} DESTINATION licenses RENAME ${CMAKE_MATCH_1}.txt)
    else()
      message(WARNING "${notice} is missing: the zip goes without the notice of ${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  install(TARGETS podwright RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(PODWRIGHT_DOCS)
    install(FILES ${pw_generated}/podwright.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${pw_generated}/podwright.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME podwright)
    install(FILES ${pw_generated}/_podwright DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
    install(FILES ${pw_generated}/podwright.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/changelog
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# ---- CPack
set(CPACK_PACKAGE_NAME podwright)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "container image builder for packaged Unreal Engine applications")
set(CPACK_PACKAGE_DESCRIPTION
  "podwright scans a packaged Unreal Engine application for its entry point,
writes it as a layer, appends that layer to a base image pulled from a
container registry, sets the entry point and pushes the image, ready to run
as a Pixel Streaming container. Its auth command stores registry credentials
where the Docker client keeps them.")
set(CPACK_PACKAGE_CONTACT "podwright maintainers <maintainers@users.noreply.c-seed-c84d3edf.example>"
  CACHE STRING "The packages' maintainer")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME podwright-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # Debian compresses manual pages and the changelog (gzip -9n) in the
  # staged tree, before the package is made.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/compress-docs.cmake)
endif()
include(CPack)
