# The PIC2 library as other programs use it: a shared libpic2.so.N that
# exports the C interface of pic2lib/pic2.h and nothing else, and the same
# objects as a static libpic2.a. Both carry the platform file and console
# code the library needs.
set(PIC2_VERSION 1.0.0)
set(PIC2_SOVERSION 1)

add_library(pic2_objects OBJECT ${PIC2_SOURCES} ${PIC2_PLATFORM_SOURCES})
set_target_properties(pic2_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(pic2_shared SHARED $<TARGET_OBJECTS:pic2_objects>)
set_target_properties(pic2_shared PROPERTIES
  OUTPUT_NAME pic2
  EXPORT_NAME pic2
  VERSION ${PIC2_VERSION}
  SOVERSION ${PIC2_SOVERSION}
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pic2-symbols.map)
target_link_options(pic2_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/pic2-symbols.map
  -Wl,--no-undefined)
target_include_directories(pic2_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/pic2lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(pic2_static STATIC $<TARGET_OBJECTS:pic2_objects>)
set_target_properties(pic2_static PROPERTIES
  OUTPUT_NAME pic2
  EXPORT_NAME pic2_static
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
# The objects are C++ inside: a C program linking them statically needs
# the C++ runtime.
target_link_libraries(pic2_static INTERFACE stdc++)
target_include_directories(pic2_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/pic2lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
