# "PPT Value[W]" as a host polls it: the first get and the later ones.
if(TARGET TORVIK32)
  add_executable(bench_plugin_ppt ${CMAKE_CURRENT_LIST_DIR}/plugin_ppt.cpp)
  target_link_libraries(bench_plugin_ppt PRIVATE interfaces kalo morax benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_plugin_ppt PRIVATE PLUGIN_PATH="$<TARGET_FILE:TORVIK32>")
  add_dependencies(bench_plugin_ppt TORVIK32)
endif()
