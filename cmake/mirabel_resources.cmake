# The SDK's built-in images: the files of src/mirabel/ads/resources, their Base64 text written
# into a generated source of the mirabel library at build time.
set(mirabel_resources_dir ${CMAKE_SOURCE_DIR}/src/mirabel/ads/resources)
set(mirabel_resources_cpp ${CMAKE_BINARY_DIR}/generated/src/mirabel/ads/MMResourceStrings.cpp)
set(mirabel_resources
  back_png=back.png back_png_iPad=back_iPad.png
  back_disabled_png=back_disabled.png back_disabled_png_iPad=back_disabled_iPad.png
  forward_png=forward.png forward_png_iPad=forward_iPad.png
  forward_disabled_png=forward_disabled.png forward_disabled_png_iPad=forward_disabled_iPad.png
  close_png=close.png close_png_iPad=close_iPad.png
  toolbar_slice_png=toolbar_slice.png toolbar_slice_png_iPad=toolbar_slice_iPad.png
  closebtn_png=closebtn.png AdsByMirabelOverlay_png=AdsByMirabelOverlay.png
  More_png=More.png Skip_png=Skip.png
  bg_a_jpg=bg_a.jpg bg_b_jpg=bg_b.jpg bg_c_jpg=bg_c.jpg
  ml_logo_a_png=ml_logo_a.png ml_logo_b_png=ml_logo_b.png)
set(mirabel_resource_args)
set(mirabel_resource_files)
foreach(pair ${mirabel_resources})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 constant)
  list(GET parts 1 file)
  list(APPEND mirabel_resource_args ${constant}=${mirabel_resources_dir}/${file})
  list(APPEND mirabel_resource_files ${mirabel_resources_dir}/${file})
endforeach()
add_custom_command(
  OUTPUT ${mirabel_resources_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/src/mirabel/ads
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/mirabel_resources.py ${mirabel_resources_cpp}
          ${mirabel_resource_args}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/mirabel_resources.py ${mirabel_resource_files}
  COMMENT "Generating the Mirabel built-in images"
  VERBATIM)
target_sources(quillan_mirabel PRIVATE ${mirabel_resources_cpp})
