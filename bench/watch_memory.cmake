# Peak memory of a host that polls every sensor for a long time.
if(TARGET torvik AND TARGET TORVIK32)
  add_executable(bench_watch_memory ${CMAKE_CURRENT_LIST_DIR}/watch_memory.cpp)
  target_link_libraries(bench_watch_memory PRIVATE benchmark::benchmark)
  target_compile_definitions(bench_watch_memory PRIVATE TORVIK_PATH="$<TARGET_FILE:torvik>")
  add_dependencies(bench_watch_memory torvik TORVIK32)
endif()
