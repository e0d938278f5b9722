# Helpers shared by every component's CMakeLists.txt.
#
# morva_library(NAME [DEPS lib...])
#   A static library of every .cpp in the calling folder (not recursive), except files ending in
#   _main.cpp, which are program entries. DEPS may name libraries that do not exist yet; they are
#   linked once they do, so components can be filled in any order. The engine's three libraries
#   depend on each other in a cycle; CMake links cyclic static libraries correctly.
#
# morva_program(NAME SOURCE [DEPS lib...])
#   An executable in build/bin.
#
# morva_tests(NAME [DEPS lib...] [WINDOWS file...])
#   One GoogleTest executable from every *_test.cpp in the calling folder; each test case is
#   registered with CTest and runs in a process of its own, so the engine's one-time globals
#   start fresh for every case. Tests find the built programs through MORVA_BIN_DIR and the
#   source tree through MORVA_SOURCE_DIR. A case that cannot run here calls GTEST_SKIP and shows
#   as skipped in CTest's summary: gtest_discover_tests gives every case the
#   SKIP_REGULAR_EXPRESSION of GoogleTest's "[  SKIPPED ]" line, which GoogleTest prints only
#   for a case that skipped without failing (a failure before the skip stays a failure). In the
#   Windows build only the files named after WINDOWS are built (none: no executable), and they
#   run under Wine (scripts/wine-run), each case listed when CTest starts rather than at build
#   time.

function(_morva_link target)
  foreach(dep IN LISTS ARGN)
    if(TARGET ${dep})
      target_link_libraries(${target} PUBLIC ${dep})
    else()
      target_link_libraries(${target} PUBLIC $<TARGET_NAME_IF_EXISTS:${dep}>)
    endif()
  endforeach()
endfunction()

function(morva_library name)
  cmake_parse_arguments(ML "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    # The engine's libraries call each other; repeat the cycle on the link line so every
    # reference is resolved whatever order a program names them in.
    set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
    _morva_link(${name} ${ML_DEPS})
  endif()
endfunction()

function(morva_program name source)
  cmake_parse_arguments(MP "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  _morva_link(${name} ${MP_DEPS})
endfunction()

function(morva_tests name)
  cmake_parse_arguments(MT "" "" "DEPS;WINDOWS" ${ARGN})
  if(WIN32)
    list(TRANSFORM MT_WINDOWS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  _morva_link(${name} ${MT_DEPS})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  if(WIN32)
    # Under Wine the Linux root is drive Z:.
    target_compile_definitions(${name} PRIVATE
      MORVA_BIN_DIR="Z:${CMAKE_BINARY_DIR}/bin"
      MORVA_SOURCE_DIR="Z:${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT 120)
  else()
    target_compile_definitions(${name} PRIVATE
      MORVA_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
      MORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
