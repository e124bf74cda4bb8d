# The Windows download: flashwire-VERSION-win64.zip with flashwire.exe, its
# target list flashwire.DEF beside it, the licence and a short README.txt
# with Windows line ends (cpack in the Windows build folder makes it).
install(TARGETS flashwire RUNTIME DESTINATION . COMPONENT runtime)
configure_file(docs/windows-readme.txt ${CMAKE_BINARY_DIR}/zip/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/flashwire.DEF LICENSE ${CMAKE_BINARY_DIR}/zip/README.txt
  DESTINATION . COMPONENT runtime)

set(CPACK_PACKAGE_NAME flashwire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME flashwire-${PROJECT_VERSION}-win64)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};flashwire;runtime;/")
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
