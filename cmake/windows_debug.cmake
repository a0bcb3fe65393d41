# Windows programs and KALO.dll keep their debug information beside them
# (NAME.debug, found by a debugger through the file's debug link): Wine
# reads every section of a PE image into memory when the image loads, and
# the DWARF sections of a front end are most of its file (fenwick.exe: 20 of
# 23 MB), which a process would otherwise carry for its whole life.
function(torvik_split_debug target)
  if(NOT TORVIK_WINDOWS)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
