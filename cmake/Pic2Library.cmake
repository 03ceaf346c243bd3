# The PIC2 library, compiled once: a shared libpic2.so.N that exports the C
# interface of pic2lib/pic2.h and nothing else, and the same objects as a
# static libpic2.a. Everything else in the tree links one of these two, so
# that the suite tests the objects that ship.
set(PIC2_VERSION 1.2.0)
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

file(GLOB PIC2_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pic2lib/*.cpp
  ${PROJECT_SOURCE_DIR}/codecs/*.cpp)
# The platform code the library itself calls, which the programs use too:
# file operations, console text and its Shift_JIS conversion.
set(PIC2_PLATFORM_SOURCES ${PROJECT_SOURCE_DIR}/platform/fileio.cpp
  ${PROJECT_SOURCE_DIR}/platform/console.cpp ${PROJECT_SOURCE_DIR}/platform/sjis.cpp)

foreach(objects pic2_objects pic2_platform_objects)
  add_library(${objects} OBJECT)
  set_target_properties(${objects} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endforeach()
target_sources(pic2_objects PRIVATE ${PIC2_SOURCES})
target_sources(pic2_platform_objects PRIVATE ${PIC2_PLATFORM_SOURCES})
set(pic2_all_objects $<TARGET_OBJECTS:pic2_objects> $<TARGET_OBJECTS:pic2_platform_objects>)

add_library(pic2_shared SHARED ${pic2_all_objects})
set_target_properties(pic2_shared PROPERTIES
  OUTPUT_NAME pic2
  EXPORT_NAME pic2
  VERSION ${PIC2_VERSION}
  SOVERSION ${PIC2_SOVERSION}
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pic2-symbols.map)
# A C program that loads the library pays for every library it needs and
# every symbol it binds: with the C++ runtime inside (hidden, by the version
# script) and libm left out when unused, libc is all it needs.
target_link_options(pic2_shared PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/pic2-symbols.map
  -Wl,--no-undefined -Wl,--as-needed ${GLIMCON_RUNTIME_LINK_OPTIONS})
target_include_directories(pic2_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/pic2lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(pic2_static STATIC ${pic2_all_objects})
set_target_properties(pic2_static PROPERTIES
  OUTPUT_NAME pic2
  EXPORT_NAME pic2_static
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
# The objects are C++ inside: a C program linking them statically needs
# the C++ runtime (a C++ program has it already, static or shared as it
# chose).
target_link_libraries(pic2_static INTERFACE
  $<BUILD_INTERFACE:$<$<LINK_LANGUAGE:C>:stdc++>> $<INSTALL_INTERFACE:stdc++>)
target_include_directories(pic2_static INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/pic2lib>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The platform code on its own, for programs linked to libpic2.so that
# write files and print texts themselves (the library keeps its copy
# hidden; a program's own copy is its own, faults injected into it reach
# the library no more than the library's reach it).
add_library(pic2_platform STATIC $<TARGET_OBJECTS:pic2_platform_objects>)

# `pic2`, what the tree links: libpic2.a, or with GLIMCON_PROGRAMS_SHARED
# libpic2.so for the programs. A target that reaches inside the library
# (pic2_codec.h, the file operations the tests swap for faulty ones) sets
# its property PIC2_INTERNALS and keeps the static objects, in which every
# name it needs is there.
add_library(pic2 INTERFACE)
if(GLIMCON_PROGRAMS_SHARED)
  target_link_libraries(pic2 INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:PIC2_INTERNALS>>,pic2_static,pic2_shared;pic2_platform>")
else()
  target_link_libraries(pic2 INTERFACE pic2_static)
endif()
