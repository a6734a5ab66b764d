# The program's version comes from project(VERSION) alone: the code reads it
# from a generated header (vell_version.h) and the package takes it from the
# same variable (CPack's default), so the two cannot differ.
configure_file(${CMAKE_CURRENT_LIST_DIR}/vell_version.h.in
  ${PROJECT_BINARY_DIR}/generated/vell_version.h @ONLY)
add_library(vell_version INTERFACE)
target_include_directories(vell_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
