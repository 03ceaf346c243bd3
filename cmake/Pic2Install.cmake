# What `cmake --install` puts in place (paths from GNUInstallDirs):
# programs, the library with its header, pkg-config file and CMake package,
# man pages, documents, and the desktop files of desktop/.
include(CMakePackageConfigHelpers)

option(GLIMCON_INSTALL_STATIC "Install the static libpic2.a beside the shared library" ON)

install(TARGETS glimcon pic2tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(pic2_install_targets pic2_shared)
if(GLIMCON_INSTALL_STATIC)
  list(APPEND pic2_install_targets pic2_static)
endif()
install(TARGETS ${pic2_install_targets} EXPORT pic2Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/pic2lib/pic2.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(pic2_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pic2)
install(EXPORT pic2Targets NAMESPACE pic2:: DESTINATION ${pic2_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pic2Config.cmake.in
  ${PROJECT_BINARY_DIR}/pic2Config.cmake INSTALL_DESTINATION ${pic2_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pic2ConfigVersion.cmake
  VERSION ${PIC2_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pic2Config.cmake ${PROJECT_BINARY_DIR}/pic2ConfigVersion.cmake
  DESTINATION ${pic2_cmake_dir})

# The pkg-config file is written when installing, so that it names the
# prefix of that install (`cmake --install BUILD --prefix DIR`).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pic2_pc_libdir "${CMAKE_INSTALL_LIBDIR}")
else()
  set(pic2_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pic2_pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(pic2_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
install(CODE "
  set(PIC2_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(PIC2_PC_LIBDIR [[${pic2_pc_libdir}]])
  set(PIC2_PC_INCLUDEDIR [[${pic2_pc_includedir}]])
  set(PIC2_PC_VERSION [[${PIC2_VERSION}]])
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/pic2.pc.in]] [[${PROJECT_BINARY_DIR}/pic2.pc]] @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/pic2.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/man/glimcon.1 ${PROJECT_SOURCE_DIR}/man/pic2tool.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/man/pic2.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/pic2tool.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pic2tool)
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/glimcon.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME glimcon)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
