# Warning set for the project's own code. Third-party headers come in as
# system headers, so their warnings stay theirs.
add_library(vell_warnings INTERFACE)
target_compile_options(vell_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
  -Woverloaded-virtual -Wold-style-cast -Wcast-qual -Wformat=2
  -Wimplicit-fallthrough -Wmissing-declarations)
if(VELL_WERROR)
  target_compile_options(vell_warnings INTERFACE -Werror)
endif()
