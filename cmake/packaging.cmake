# Installation and the Debian package. Only the component "runtime" is
# installed and packaged: the programs, the target list, the manual pages and
# the package's documents; tests and benches never install anything.
include(GNUInstallDirs)

install(TARGETS flashwire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TARGET flashwire-target)
  install(TARGETS flashwire-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# The installed flashwire looks for the installation's target list in
# PREFIX/etc, and for a prefix named usr in the etc beside it (/etc for /usr):
# the same rule here, at install time, where the prefix is known.
install(CODE "
  get_filename_component(flashwire_prefix_name \"\${CMAKE_INSTALL_PREFIX}\" NAME)
  if(flashwire_prefix_name STREQUAL \"usr\")
    get_filename_component(flashwire_etc \"\${CMAKE_INSTALL_PREFIX}/../etc\" ABSOLUTE)
  else()
    set(flashwire_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${flashwire_etc}/flashwire\" TYPE FILE
    RENAME targets.def FILES \"${CMAKE_SOURCE_DIR}/targets.def\")
" COMPONENT runtime)

# Manual pages carry the project's version and go in compressed, as Debian
# keeps them; -n leaves the time stamp out, so that the same page gives the
# same file.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(manual_pages "")
foreach(page flashwire.1 flashwire-target.1)
  configure_file(docs/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${GZIP_PROGRAM}
      ${CMAKE_BINARY_DIR}/man/${page} ${compressed}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND manual_pages ${compressed})
endforeach()

set(FLASHWIRE_MAINTAINER "flashwire maintainers <maintainers@flashwire.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

# The package's documents: the copyright in Debian's machine-readable form,
# with the licence's text from LICENSE, and the changelog.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence_text)
string(REGEX REPLACE "\n+$" "" licence_text "${licence_text}")
string(REGEX REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REGEX REPLACE "\n" "\n " licence_text "${licence_text}")
file(WRITE ${CMAKE_BINARY_DIR}/doc/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: flashwire

Files: *
Copyright: the flashwire authors
License: Expat
 ${licence_text}
")
set(changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(
  OUTPUT ${changelog}
  COMMAND sh -c "sh \"$0\" flashwire \"$1\" \"$2\" | \"$3\" -9 -n > \"$4\""
    ${CMAKE_SOURCE_DIR}/cmake/debian_changelog.sh "${FLASHWIRE_MAINTAINER}"
    ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${GZIP_PROGRAM} ${changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md ${CMAKE_SOURCE_DIR}/cmake/debian_changelog.sh
  COMMENT "Writing the changelog in Debian's form"
  VERBATIM)
add_custom_target(manual_pages ALL DEPENDS ${manual_pages} ${changelog})
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

set(CPACK_PACKAGE_NAME flashwire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "firmware loader for microcontrollers with a serial bootloader")
set(CPACK_PACKAGE_CONTACT "${FLASHWIRE_MAINTAINER}")
# One package built from the runtime component alone.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};flashwire;runtime;/")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME flashwire)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHWIRE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The install rules see the package's prefix (/usr), so that the target list
# goes to /etc; a user's changes to it survive an upgrade as a conffile's do.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "/etc/flashwire/targets.def\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/conffiles)
# The summary above is the first line; this is the long text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "flashwire programs and verifies Intel HEX files into the flash of a
microcontroller through its resident serial bootloader: it wakes the
bootloader with an init string, shows what the target reports, sends the
image in acknowledged blocks, checks with CRC-16 that the target received
exactly what was sent, and copes with one-wire (echoing) lines.
.
flashwire-target emulates such a bootloader on a pseudo-terminal, for trying
flashwire and testing a set-up without a board.")
include(CPack)

if(FLASHWIRE_TESTS)
  find_program(DPKG_DEB_PROGRAM dpkg-deb)
  find_program(LINTIAN_PROGRAM lintian)
  if(FLASHWIRE_SANITIZE)
    # The package is built and checked once, by the default workflow; the
    # sanitizer build would only pack the same files again.
  elseif(DPKG_DEB_PROGRAM AND NOT LINTIAN_PROGRAM)
    flashwire_skip_part("Debian package check by lintian (package.InstallsAndRuns)" lintian)
  elseif(DPKG_DEB_PROGRAM)
    add_test(NAME package.InstallsAndRuns
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/check_package.sh
        ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/test-tmp/package
        ${PROJECT_VERSION} ${CMAKE_CPACK_COMMAND} ${LINTIAN_PROGRAM})
    # cpack stages and packs the whole build; one run of it at a time.
    set_tests_properties(package.InstallsAndRuns PROPERTIES
      TIMEOUT 300 LABELS package RESOURCE_LOCK cpack)
  else()
    flashwire_skip_part("Debian package test (package.InstallsAndRuns)" dpkg)
  endif()

  find_program(GROFF_PROGRAM groff)
  if(GROFF_PROGRAM)
    add_test(NAME package.ManualPagesFormatCleanly
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/check_manual_pages.sh
        ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/man/flashwire.1
        ${CMAKE_BINARY_DIR}/man/flashwire-target.1)
    set_tests_properties(package.ManualPagesFormatCleanly PROPERTIES LABELS package)
  else()
    flashwire_skip_part("manual page check (package.ManualPagesFormatCleanly)" groff-base)
  endif()
endif()
