# quiz_module_headers(<target> <path> [<folder>])
#
# Gives <target> an include directory of its own that holds only its own headers,
# under the spelling the code uses (`#include "<path>/x.hpp"`): a directory in the
# build tree with one symlink, <path>, to <folder> (by default the folder the target
# is made in). Nothing exports src/ as a whole, so a module that includes another
# module's header without linking that module's target does not compile.
function(quiz_module_headers target path)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  set(link ${root}/${path})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(IS_SYMLINK ${link})
    file(REMOVE ${link})
  endif()
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGC GREATER 2)
    set(folder ${ARGV2})
  endif()
  file(CREATE_LINK ${folder} ${link} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
