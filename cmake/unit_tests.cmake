# The unit tests: the host logic against the fake platform with virtual ticks,
# the same program for the Linux build and the Windows one.
function(flashwire_add_unit_tests)
  file(GLOB UNIT_TEST_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  list(REMOVE_ITEM UNIT_TEST_SOURCES ${FLASHWIRE_TEST_SUPPORT_SOURCES})
  add_executable(unit_tests ${UNIT_TEST_SOURCES})
  target_include_directories(unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(unit_tests PRIVATE flashwire_core flashwire_emulated_target GTest::gtest_main)
  target_compile_definitions(unit_tests PRIVATE
    FLASHWIRE_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
endfunction()
