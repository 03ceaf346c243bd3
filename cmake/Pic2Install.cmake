# What `cmake --install` puts in place (paths from GNUInstallDirs):
# programs, the library with its header, pkg-config file and CMake package,
# man pages, documents, and the desktop files of desktop/.
include(CMakePackageConfigHelpers)

option(GLIMCON_INSTALL_STATIC "Install the static libpic2.a beside the shared library" ON)
# An install with DESTDIR empty registers itself: ldconfig, the MIME
# database and gdk-pixbuf's loader cache (cmake/Pic2Register.cmake); a
# staged install (DESTDIR set) never does, and this turns it off for all.
option(GLIMCON_UPDATE_CACHES "Refresh ldconfig, the MIME database and the loader cache on install" ON)

# What the install writes besides its files, and what `make uninstall`
# (the uninstall target) undoes: the folders it made and the caches.
set(glimcon_register_vars
  GLIMCON_BUILD_DIR "${PROJECT_BINARY_DIR}"
  GLIMCON_UPDATE_CACHES "${GLIMCON_UPDATE_CACHES}"
  GLIMCON_DATADIR "${CMAKE_INSTALL_DATADIR}"
  GLIMCON_QUERY_LOADERS "${GDK_PIXBUF_QUERY_LOADERS}"
  GLIMCON_SYSTEM_MODULEDIR "${GDK_PIXBUF_MODULEDIR}"
  GLIMCON_SYSTEM_CACHE "${GDK_PIXBUF_CACHE_FILE}")
set(glimcon_register_args "")
set(glimcon_register_code "")
while(glimcon_register_vars)
  list(POP_FRONT glimcon_register_vars name value)
  list(APPEND glimcon_register_args "-D${name}=${value}")
  string(APPEND glimcon_register_code "set(${name} [[${value}]])\n")
endwhile()
set(glimcon_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR}
  ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_LIBDIR}/cmake/pic2
  ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${CMAKE_INSTALL_DOCDIR}
  ${CMAKE_INSTALL_DATADIR}/glimcon)
if(GLIMCON_PIXBUF_LOADER)
  list(APPEND glimcon_install_dirs ${GLIMCON_LOADER_SUBDIR} ${CMAKE_INSTALL_DATADIR}/mime/packages
    ${CMAKE_INSTALL_DATADIR}/thumbnailers)
endif()
list(JOIN glimcon_install_dirs "|" glimcon_install_dirs_arg)
install(CODE "
  set(GLIMCON_MODE begin)
  ${glimcon_register_code}
  set(GLIMCON_INSTALL_DIRS [[${glimcon_install_dirs_arg}]])
  include([[${PROJECT_SOURCE_DIR}/cmake/Pic2Register.cmake]])
")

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

if(GLIMCON_PIXBUF_LOADER)
  # The loader's folder is chosen when installing: gdk-pixbuf's own module
  # folder for an install to gdk-pixbuf's prefix (/usr on Debian), even from
  # a tree configured for /usr/local; the same layout under any other prefix.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL [[${GDK_PIXBUF_PREFIX}]])
      set(glimcon_loader_dir [[${GDK_PIXBUF_MODULEDIR}]])
    else()
      set(glimcon_loader_dir \"\${CMAKE_INSTALL_PREFIX}/${GLIMCON_LOADER_SUBDIR}\")
    endif()
    file(INSTALL DESTINATION \"\${glimcon_loader_dir}\" TYPE MODULE
      FILES [[$<TARGET_FILE:pixbufloader-pic2>]])
  ")
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/pic2-mime.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME pic2.xml)
  install(FILES ${PROJECT_SOURCE_DIR}/desktop/pic2.thumbnailer
    DESTINATION ${CMAKE_INSTALL_DATADIR}/thumbnailers)
endif()
# file(1) has no folder that packages may add entries to: /etc/magic is the
# administrator's and magic.mgc is built with file itself. The entry goes
# where a user or administrator takes it from (~/.magic, /etc/magic, or
# MAGIC=...:/usr/share/misc/magic), as text: a compiled .mgc would be tied
# to the libmagic version that made it.
install(FILES ${PROJECT_SOURCE_DIR}/desktop/pic2.magic DESTINATION ${CMAKE_INSTALL_DATADIR}/glimcon)

install(CODE "
  set(GLIMCON_MODE install)
  ${glimcon_register_code}
  include([[${PROJECT_SOURCE_DIR}/cmake/Pic2Register.cmake]])
")

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DGLIMCON_MODE=uninstall ${glimcon_register_args}
          -P ${PROJECT_SOURCE_DIR}/cmake/Pic2Register.cmake
  COMMENT "Removing the files of the last install and refreshing the caches"
  VERBATIM)
