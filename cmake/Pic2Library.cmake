# The PIC2 library as other programs use it: a shared libpic2.so.N that
# exports the C interface of pic2lib/pic2.h and nothing else, and the same
# objects as a static libpic2.a. Both carry the platform file and console
# code the library needs.
set(PIC2_VERSION 1.1.0)
set(PIC2_SOVERSION 1)
# pic2.h states the version to its callers (PIC2_VERSION_*, pic2_version()):
# it must be this one, and the SONAME its major number.
file(STRINGS ${PROJECT_SOURCE_DIR}/pic2lib/pic2.h pic2_h_version
  REGEX "^#define PIC2_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
string(REGEX REPLACE "[^\n;]*_(MAJOR|MINOR|PATCH) ([0-9]+)" "\\2" pic2_h_version "${pic2_h_version}")
string(REPLACE ";" "." pic2_h_version "${pic2_h_version}")
if(NOT pic2_h_version STREQUAL PIC2_VERSION)
  message(FATAL_ERROR "pic2.h says version ${pic2_h_version}, the build ${PIC2_VERSION}")
endif()
string(REGEX MATCH "^[0-9]+" pic2_major "${PIC2_VERSION}")
if(NOT pic2_major STREQUAL PIC2_SOVERSION)
  message(FATAL_ERROR "the SONAME's number ${PIC2_SOVERSION} is not the major version ${pic2_major}")
endif()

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
