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
  else()
    add_library(quillan_${name} INTERFACE)
    target_include_directories(quillan_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(quillan_${name} INTERFACE ${ARGN})
  endif()
endfunction()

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
  # Exported symbols give the tests' own stack frames their names.
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
