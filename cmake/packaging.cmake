# Installation and the Debian package. Only the component "runtime" is
# installed and packaged: the programs, the target list beside flashwire and
# the manual pages; tests and benches never install anything.
include(GNUInstallDirs)

install(TARGETS flashwire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# flashwire looks for its target list at its own path with the last three
# characters replaced by DEF, so the file must sit in the same folder.
install(FILES targets.def DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME flashwDEF COMPONENT runtime)
if(TARGET flashwire-target)
  install(TARGETS flashwire-target RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# Manual pages go in compressed, as Debian keeps them; -n leaves the time
# stamp out, so that the same page gives the same file.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(manual_pages "")
foreach(page flashwire.1 flashwire-target.1)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${GZIP_PROGRAM}
      ${CMAKE_SOURCE_DIR}/docs/${page} ${compressed}
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND manual_pages ${compressed})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${manual_pages})
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

set(FLASHWIRE_MAINTAINER "flashwire maintainers <maintainers@flashwire.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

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
  if(DPKG_DEB_PROGRAM)
    add_test(NAME package.InstallsAndRuns
      COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package/check_package.sh
        ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/test-tmp/package
        ${PROJECT_VERSION} ${CMAKE_CPACK_COMMAND})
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
        ${CMAKE_SOURCE_DIR}/docs/flashwire.1 ${CMAKE_SOURCE_DIR}/docs/flashwire-target.1)
    set_tests_properties(package.ManualPagesFormatCleanly PROPERTIES LABELS package)
  else()
    flashwire_skip_part("manual page check (package.ManualPagesFormatCleanly)" groff-base)
  endif()
endif()
