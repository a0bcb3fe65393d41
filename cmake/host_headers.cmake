# Header-only libraries under /usr/include (nlohmann-json, CLI11) for the
# board and the front ends. The MinGW builds must not see the rest of
# /usr/include, so there the target gets a directory holding just that
# header tree.
function(torvik_host_headers target tree)
  add_library(${target} INTERFACE)
  if(TORVIK_WINDOWS)
    set(root ${CMAKE_BINARY_DIR}/include-${tree})
    file(MAKE_DIRECTORY ${root})
    if(NOT EXISTS ${root}/${tree})
      file(CREATE_LINK /usr/include/${tree} ${root}/${tree} SYMBOLIC)
    endif()
    target_include_directories(${target} SYSTEM INTERFACE ${root})
  endif()
endfunction()
