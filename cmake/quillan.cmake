# With QUILLAN_PCH, the standard headers that nearly every source includes (nine tenths of what
# the compiler reads for a typical source) are parsed once for the libraries and once for the
# tests, whose PCH adds GoogleTest, instead of once per source. Only the sanitizer build turns it
# on: the other builds read each header as written, so a missing #include still shows there.
set(QUILLAN_PCH_HEADERS <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint>
  <cstring> <deque> <functional> <limits> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <unordered_map> <unordered_set> <utility> <variant> <vector>)
function(quillan_precompiled_headers target kind)
  if(NOT QUILLAN_PCH)
    return()
  endif()
  # A PCH is used only by sources compiled with the same options, so each kind has one owner
  # target with exactly the options of its users, and every user reuses it.
  if(NOT TARGET quillan_pch_${kind})
    add_library(quillan_pch_${kind} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    if(kind STREQUAL "test")
      target_precompile_headers(quillan_pch_${kind} PRIVATE ${QUILLAN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
      target_compile_options(quillan_pch_${kind} PRIVATE $<$<CONFIG:Debug>:-O0>)
      target_link_libraries(quillan_pch_${kind} PRIVATE GTest::gtest GTest::gmock)
    else()
      target_precompile_headers(quillan_pch_${kind} PRIVATE ${QUILLAN_PCH_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM quillan_pch_${kind})
endfunction()

# One library per folder: every .cpp in the folder and below is compiled in, so adding a file
# needs no edit here, except in a nested folder that is a library of its own (declared earlier, as
# a library below its parent in the order). A folder without sources yet becomes an interface
# library.
function(quillan_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  get_property(taken GLOBAL PROPERTY QUILLAN_LIBRARY_DIRS)
  foreach(other ${taken})
    string(FIND "${other}/" "${dir}/" at)
    if(at EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${other}/")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QUILLAN_LIBRARY_DIRS ${dir})
  if(sources)
    add_library(quillan_${name} STATIC ${sources})
    target_include_directories(quillan_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(quillan_${name} PUBLIC ${ARGN})
    quillan_precompiled_headers(quillan_${name} library)
  else()
    add_library(quillan_${name} INTERFACE)
    target_include_directories(quillan_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(quillan_${name} INTERFACE ${ARGN})
  endif()
endfunction()

# Tests that keep the processor busy to measure how much of it pages get (their share of the main
# thread, their time limits) run alone (RUN_SERIAL): in a parallel run they would neither measure
# their share on a processor other tests take nor take it from tests waiting on their peers.
set(QUILLAN_SERIAL_TESTS "^(WebBudgets[.]|PagesBeside[.]HostileMarkup|AppTest[.]HostileModulePages|AppTest[.]HostileMarkup|BridgeWork[.])")

# One test program per folder of tests/ (a nested folder such as ads/meridian gives
# test_ads_meridian), linked with the library of the same name and the loopback servers and
# fixtures of tests/support.
function(quillan_tests dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name ${dir})
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARGN} quillan_test_support GTest::gtest GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    QUILLAN_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLAN_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
  # Test code is compiled for the compiler's speed, not its own: the code under test keeps the
  # build type's optimisation, and the sanitizers see the tests just the same.
  target_compile_options(test_${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  quillan_precompiled_headers(test_${name} test)
  # Exported symbols give the tests' own stack frames their names.
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # Read after the discovered tests, whose names it matches against QUILLAN_SERIAL_TESTS.
  set(serial "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_serial.cmake")
  file(WRITE "${serial}"
       "foreach(test IN LISTS test_${name}_TESTS)\n"
       "  if(test MATCHES \"${QUILLAN_SERIAL_TESTS}\")\n"
       "    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${serial}")
endfunction()
