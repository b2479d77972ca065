# make package: tarnis_VERSION_ARCH.deb, laid out the way Debian lays out
# its own packages. The plain install (component "manual") puts the manual
# page and the licence as they are; the package takes the "debian" component
# instead, which is never part of a plain install: the manual page compressed,
# the licence as a machine-readable copyright file and a changelog.

set(TARNIS_DEBIAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)

# The copyright file is made from LICENSE, so that the two never differ: its
# first line holds the copyright statement, the rest is the licence.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE tarnis_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
string(REGEX MATCH "^[^\n]*copyright \\(c\\) ([^\n]*[^.\n])\\.?\n"
  tarnis_license_head "${tarnis_license}")
if(NOT tarnis_license_head)
  message(FATAL_ERROR "LICENSE does not start with its copyright line")
endif()
set(tarnis_copyright_holder "${CMAKE_MATCH_1}")
string(LENGTH "${tarnis_license_head}" tarnis_head_length)
string(SUBSTRING "${tarnis_license}" ${tarnis_head_length} -1 tarnis_license_text)
string(STRIP "${tarnis_license_text}" tarnis_license_text)
# Continuation lines start with a blank, and an empty line is " .".
string(REGEX REPLACE "\n\n" "\n.\n" tarnis_license_text "${tarnis_license_text}")
string(REGEX REPLACE "\n" "\n " tarnis_license_text "${tarnis_license_text}")
file(CONFIGURE OUTPUT ${TARNIS_DEBIAN_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tarnis

Files: *
Copyright: ${tarnis_copyright_holder}
License: Expat
 ${tarnis_license_text}
")

# One entry for the version being packaged. It is dated when the version is
# first configured (or by SOURCE_DATE_EPOCH, when that is set), so that
# configuring again does not make a different package.
set(tarnis_changelog ${TARNIS_DEBIAN_DIR}/changelog)
set(tarnis_changelog_head "tarnis (${PROJECT_VERSION}) unstable; urgency=medium")
set(tarnis_changelog_old "")
if(EXISTS ${tarnis_changelog})
  file(STRINGS ${tarnis_changelog} tarnis_changelog_old LIMIT_COUNT 1)
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH} OR
   NOT tarnis_changelog_old STREQUAL tarnis_changelog_head)
  string(TIMESTAMP tarnis_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(CONFIGURE OUTPUT ${tarnis_changelog} CONTENT
"${tarnis_changelog_head}

  * Tarnis ${PROJECT_VERSION}; README.md says what it does.

 -- Tarnis developers <tarnis@example.org>  ${tarnis_changelog_date}
")
endif()

# gzip -9n: no name and no date in the header, as Debian's tools compress.
find_program(TARNIS_GZIP gzip)
if(TARNIS_GZIP)
  add_custom_command(
    OUTPUT ${TARNIS_DEBIAN_DIR}/tarnis.1.gz ${TARNIS_DEBIAN_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/doc/tarnis.1
            ${TARNIS_DEBIAN_DIR}/tarnis.1
    COMMAND ${TARNIS_GZIP} -9nf ${TARNIS_DEBIAN_DIR}/tarnis.1
    COMMAND ${CMAKE_COMMAND} -E copy ${TARNIS_DEBIAN_DIR}/changelog
            ${TARNIS_DEBIAN_DIR}/changelog.tmp
    COMMAND ${TARNIS_GZIP} -9nf ${TARNIS_DEBIAN_DIR}/changelog.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${TARNIS_DEBIAN_DIR}/changelog.tmp.gz
            ${TARNIS_DEBIAN_DIR}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/doc/tarnis.1 ${TARNIS_DEBIAN_DIR}/changelog
    COMMENT "Compressing the manual page and the changelog for the package"
    VERBATIM)
  add_custom_target(tarnis_debian_files ALL
    DEPENDS ${TARNIS_DEBIAN_DIR}/tarnis.1.gz ${TARNIS_DEBIAN_DIR}/changelog.gz)
  install(FILES ${TARNIS_DEBIAN_DIR}/tarnis.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarnis.lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnis
    COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES README.md ${TARNIS_DEBIAN_DIR}/copyright
                ${TARNIS_DEBIAN_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT debian EXCLUDE_FROM_ALL)
else()
  add_custom_target(tarnis_debian_files
    COMMAND ${CMAKE_COMMAND} -E echo
      "The Debian package needs gzip, which was not found when the build was configured"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnis)
set(CPACK_PACKAGE_VENDOR "Tarnis developers")
set(CPACK_PACKAGE_CONTACT "Tarnis developers <tarnis@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "keep a working directory in step with its copy on a removable medium")
# Lines of at most 79 characters: the control record keeps them as they are.
set(CPACK_PACKAGE_DESCRIPTION [[
Tarnis keeps a working directory in step with its copy on a USB stick, an SD
card or a diskette. For every file that the target directory holds and a
target pattern matches, it compares the last-write dates with the source's
file of the same name and copies the newer over the older; a file that only
the target holds is fetched into the source, and files that only the source
holds are never touched. Every planned copy is one line on the screen and,
if asked, in a journal; changes of the source can be confirmed one by one,
each kind of copy can be forbidden, and the whole plan can be shown without
copying anything.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
# The program and the Debian layout of its documents, in one package.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program debian)
set(CPACK_DEBIAN_PACKAGE_NAME tarnis)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are what dpkg-shlibdeps finds in the binary.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Read by cpack itself: it refuses to start without the dpkg tools.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-check.cmake)
set(CPACK_TARNIS_DEBIAN_DIR ${TARNIS_DEBIAN_DIR})
include(CPack)
