# One sanitizer set per build tree, applied to everything built in it
# (the program, the tests and the test plug-ins) so that instrumented
# code never calls into uninstrumented copies of itself.
#
# UndefinedBehaviorSanitizer's vptr check is left out: plug-ins may implement
# the VST3 interfaces as plain C structs of function pointers (the DISTRHO
# framework does, and so every zam-plugins bundle), which is correct by the
# binary interface but has no C++ type information for the check to find.
if(VELL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(VELL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELL_SANITIZE must be empty, 'address' or 'thread'")
endif()
