# Build rules shared by the deliverables (TORVIK32, FENWICK32, FENWICK64).
#
# On Windows a deliverable links no C or C++ runtime: it carries its own
# memcpy/memset (interfaces/freestanding.cpp), imports only KALO.dll,
# KERNEL32.dll and, for the plug-in, MORAX.dll, and exports undecorated names
# from a .def file. ENTRY is the entry symbol, or NONE for a library without
# an entry point.
#
# On Linux the same sources build as ordinary shared objects over the virtual
# board's libkalo (which also stands in for kernel32); -fno-gnu-unique lets a
# test unload the library and load it afresh, as a new host process would.

set(TORVIK_DELIVERABLE_CXX_FLAGS
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-threadsafe-statics -fno-stack-protector
    -fno-tree-loop-distribute-patterns)

function(torvik_deliverable target)
  cmake_parse_arguments(D "" "DEF;ENTRY" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${TORVIK_DELIVERABLE_CXX_FLAGS})
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON)
  if(TORVIK_WINDOWS)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/interfaces/freestanding.cpp)
    target_link_options(${target} PRIVATE -nostdlib -nostartfiles
                        ${CMAKE_CURRENT_SOURCE_DIR}/${D_DEF})
    if(D_ENTRY STREQUAL "NONE")
      # GNU ld for PE has no --no-entry; an entry given as a number is an
      # address, and 0 leaves AddressOfEntryPoint empty.
      target_link_options(${target} PRIVATE -Wl,-e,0)
    else()
      target_link_options(${target} PRIVATE -Wl,-e,${D_ENTRY})
    endif()
    # kernel32 for the system calls, libgcc (static) for 64-bit division.
    target_link_libraries(${target} PRIVATE kernel32 gcc)
  else()
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
