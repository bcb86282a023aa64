# The layers of the source tree, which the compiler holds: a target sees the
# headers of a layer only when it is given that layer's include root.
#
#   include/     the public API (quenlor/*.hpp, *.h), for everyone
#   vocabulary/  values, errors and the rows that engines fill
#   platform/    the platform facilities and the database engines
#   dll/         the component
#   tools/       the admin command
#   tests/, bench/, pam/  the tests', benchmarks' and PAM module's own headers
#
# Headers keep the spelling that names their layer ("platform/fs/fs.h",
# "dll/Quenlor/users_impl.h"), so a layer's root is a directory of the build
# tree that holds a single link, <layer> -> the source tree's <layer>/: given
# only that root, a target finds "platform/..." and nothing beside it.
# quenlor_layer_includes(<target> <PUBLIC|PRIVATE|INTERFACE> <layer>...)
# gives a target the roots of the layers named.
set(QUENLOR_INCLUDE_ROOTS ${PROJECT_BINARY_DIR}/include-roots)
foreach(layer vocabulary platform dll tools tests bench pam)
  file(MAKE_DIRECTORY ${QUENLOR_INCLUDE_ROOTS}/${layer})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${QUENLOR_INCLUDE_ROOTS}/${layer}/${layer}
       SYMBOLIC RESULT link_result)
  if(NOT link_result EQUAL 0)
    message(FATAL_ERROR "cannot link ${QUENLOR_INCLUDE_ROOTS}/${layer}/${layer}: ${link_result}")
  endif()
endforeach()

function(quenlor_layer_includes target scope)
  foreach(layer IN LISTS ARGN)
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${QUENLOR_INCLUDE_ROOTS}/${layer}>)
  endforeach()
endfunction()

# The public headers, and version.hpp that the build writes beside them.
add_library(quenlor_public_headers INTERFACE)
target_include_directories(quenlor_public_headers INTERFACE
                           $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                           $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
