# The Debian package of the programs and their manual pages, made by CPack from the
# install rules: `cpack -G DEB` in a build tree, or `cmake --workflow --preset deb`,
# which builds the programs alone in build-play/ and packages them there.
set(TOOLS_PACKAGE_MAINTAINER
    "Seven and a half tools maintainers <maintainers@users.noreply.c-seed-dfb4d5d3.example>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME seven-and-a-half-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOOLS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "card game played by processes, run-length packer and byte filter")
set(CPACK_PACKAGE_DESCRIPTION [=[
Eight small command-line programs.

The card game of seven and a half, played by processes: the players punter
and reckoner each draw cards for one hand, and the dealers bankserial,
bankfanout and bankjudge start them, serially or all at once, and judge the
hands.

rlepack and rlexpand pack and unpack run-length encoded .Z streams and files.
evensift keeps every other byte of its input.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

# The changelog's latest entry is the release being packaged.
file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/changelog changelog LIMIT 200)
string(REGEX MATCH "^[^ ]+ \\(([^)]+)\\)" latest "${changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "cmake/debian/changelog: the latest entry is \"${latest}\", "
                      "not version ${PROJECT_VERSION}")
endif()

# What Debian wants beyond the install rules (compressed pages, the copyright file and
# the changelog) is done on CPack's staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_layout.cmake)
set(CPACK_TOOLS_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_TOOLS_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_TOOLS_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})

include(CPack)
