# What the Windows build needs beyond the toolchain file: GoogleTest from Debian's sources
# (googletest, which libgtest-dev brings), built here for Windows, and the string tables as
# Windows resources.
set(gtest_source /usr/src/googletest)
if(NOT EXISTS ${gtest_source}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest's sources are missing from ${gtest_source} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)  # GTest::gtest, ...
enable_language(RC)

# Whether Wine runs here at all: when it cannot, make test-windows runs only this, which CTest
# reports as skipped with the reason. It is also a test folder of its own (wine-check/), since
# CTest lists the cases of the others by running them.
enable_testing()
add_test(NAME windows.wine COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --check)
set_tests_properties(windows.wine PROPERTIES SKIP_RETURN_CODE 77)
file(WRITE ${CMAKE_BINARY_DIR}/wine-check/CTestTestfile.cmake
  "add_test(windows.wine \"${CMAKE_CROSSCOMPILING_EMULATOR}\" \"--check\")\n"
  "set_tests_properties(windows.wine PROPERTIES SKIP_RETURN_CODE 77)\n")
