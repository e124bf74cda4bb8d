# The tests of a layer sit in tests/ in a folder named as the layer's folder
# in src/ (tests/protocol for src/protocol, ...). The end of a file's name
# says what the file's tests run against, and so which program they join:
#   *_test.cpp          the fake platform in virtual time: unit_tests, the same
#                       program in the Linux build and the Windows one
#   *_linux_test.cpp    the real Linux platform (pseudo-terminals, the clock,
#                       /proc): platform_tests
#   *_windows_test.cpp  the real Windows platform: windows_port_tests
# Whole-program tests keep folders of their own (tests/e2e, tests/windows,
# tests/network, tests/formats, tests/package); tests/support is shared.

# The files of every layer's folder whose names end in suffix.
function(flashwire_layer_tests out suffix)
  file(GLOB layers LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src
    ${CMAKE_SOURCE_DIR}/src/*)
  set(found)
  foreach(layer IN LISTS layers)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${layer})
      file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/*${suffix})
      list(APPEND found ${sources})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The unit tests: the host logic against the fake platform with virtual ticks,
# the same program for the Linux build and the Windows one.
function(flashwire_add_unit_tests)
  flashwire_layer_tests(UNIT_TEST_SOURCES _test.cpp)
  list(FILTER UNIT_TEST_SOURCES EXCLUDE REGEX "_(linux|windows)_test\\.cpp$")
  file(GLOB SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  list(APPEND UNIT_TEST_SOURCES ${SUPPORT_SOURCES})
  list(REMOVE_ITEM UNIT_TEST_SOURCES ${FLASHWIRE_TEST_SUPPORT_SOURCES})
  add_executable(unit_tests ${UNIT_TEST_SOURCES})
  target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(unit_tests PRIVATE flashwire_core flashwire_emulated_target GTest::gtest_main)
  target_compile_definitions(unit_tests PRIVATE
    FLASHWIRE_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
