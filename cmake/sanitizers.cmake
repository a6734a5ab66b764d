# One sanitizer set per build tree, applied to everything built in it
# (the program, the tests and the test plug-ins) so that instrumented
# code never calls into uninstrumented copies of itself.
#
# UBSan's vptr check is off: plug-ins written in C (DPF's VST3 layer, for
# one) hand out interface objects whose vtables carry no C++ type
# information, so every legitimate call into them would be reported.
if(VELL_FUZZ)
  # The fuzzing tree: coverage instrumentation for libFuzzer plus ASan and
  # UBSan on everything; only the fuzz targets link libFuzzer itself.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELL_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(NOT VELL_SANITIZE STREQUAL "" AND NOT VELL_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "VELL_FUZZ brings its own sanitizers; leave VELL_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(VELL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
elseif(VELL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELL_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A sanitizer tree optimises at -O1 instead of the build type's -O2: its
# compile is about two fifths cheaper, its reports name the same frames, and
# the sanitizers' own checks cost the tests far more than the lost
# optimisations do. (The test code compiles at -Og, tests/CMakeLists.txt.)
if(VELL_FUZZ OR NOT VELL_SANITIZE STREQUAL "")
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-O1>)
endif()
