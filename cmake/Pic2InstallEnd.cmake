# The last install rule of the tree, after those of every folder: the
# install's record and its registration (cmake/Pic2Register.cmake).
install(CODE "
  set(GLIMCON_MODE install)
  ${glimcon_register_code}
  include([[${PROJECT_SOURCE_DIR}/cmake/Pic2Register.cmake]])
")
