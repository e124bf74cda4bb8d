# The tests of the Windows build, Windows programs themselves: the unit tests
# (the host logic against the fake platform) and the COM port's own tests. A
# Linux build runs them under wine (tests/windows); a build on Windows runs them
# as they are.
set(FLASHWIRE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's source (Debian: googletest), built with the cross compiler")
if(EXISTS ${FLASHWIRE_GOOGLETEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${FLASHWIRE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own warnings are not ours to fix.
  foreach(gtest_target gtest gtest_main)
    target_compile_options(${gtest_target} PRIVATE -w)
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

include(${CMAKE_SOURCE_DIR}/cmake/layer_tests.cmake)
flashwire_add_unit_tests()
# mingw-w64's GCC 12 takes a {} member of a case table (a std::string inside)
# for uninitialized when it inlines the table.
target_compile_options(unit_tests PRIVATE -Wno-maybe-uninitialized)

flashwire_layer_tests(WINDOWS_TEST_SOURCES _windows_test.cpp)
add_executable(windows_port_tests ${WINDOWS_TEST_SOURCES})
target_include_directories(windows_port_tests PRIVATE tests)
target_link_libraries(windows_port_tests PRIVATE flashwire_platform GTest::gtest_main)

if(NOT CMAKE_CROSSCOMPILING)
  enable_testing()
  add_test(NAME unit_tests COMMAND unit_tests)
  add_test(NAME windows_port_tests COMMAND windows_port_tests)
endif()
