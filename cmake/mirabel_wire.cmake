# The Mirabel wire records: src/mirabel/tracking/MirabelWire.thrift compiled by the thrift compiler into
# the build tree at build time, as a library of its own so the generated files stay as generated.
# With move constructors and assignments: an upload's records are built and handed up by moving.
find_program(THRIFT_COMPILER thrift REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
# The runtime's headers include a Boost header (numeric casts).
find_path(BOOST_NUMERIC_CAST_DIR boost/numeric/conversion/cast.hpp REQUIRED)

set(MIRABEL_WIRE_IDL ${CMAKE_SOURCE_DIR}/src/mirabel/tracking/MirabelWire.thrift)
set(mirabel_wire_dir ${CMAKE_BINARY_DIR}/generated/src/mirabel/tracking)
add_custom_command(
  OUTPUT ${mirabel_wire_dir}/MirabelWire_types.cpp ${mirabel_wire_dir}/MirabelWire_types.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${mirabel_wire_dir}
  COMMAND ${THRIFT_COMPILER} --gen cpp:moveable_types -out ${mirabel_wire_dir} ${MIRABEL_WIRE_IDL}
  DEPENDS ${MIRABEL_WIRE_IDL}
  COMMENT "Generating the Mirabel wire records"
  VERBATIM)
add_library(quillan_mirabel_wire STATIC ${mirabel_wire_dir}/MirabelWire_types.cpp)
target_include_directories(quillan_mirabel_wire PUBLIC ${CMAKE_BINARY_DIR}/generated ${BOOST_NUMERIC_CAST_DIR})
target_link_libraries(quillan_mirabel_wire PUBLIC PkgConfig::THRIFT)
