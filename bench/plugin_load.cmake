# Loading the plug-in on each processor profile, and building the
# overclocking items of group 0x03 alone: mailbox transactions and the
# board time they spend.
if(TARGET TORVIK32 AND TARGET plugin_static)
  add_executable(bench_plugin_load ${CMAKE_CURRENT_LIST_DIR}/plugin_load.cpp)
  target_link_libraries(bench_plugin_load PRIVATE plugin_static benchmark::benchmark ${CMAKE_DL_LIBS})
  target_include_directories(bench_plugin_load PRIVATE ${PROJECT_SOURCE_DIR})
  # It builds item classes of the plug-in, which has no RTTI.
  target_compile_options(bench_plugin_load PRIVATE -fno-rtti)
  target_compile_definitions(bench_plugin_load PRIVATE PLUGIN_PATH="$<TARGET_FILE:TORVIK32>"
                             PROFILE_DIR="${PROJECT_SOURCE_DIR}/sim/profiles")
  add_dependencies(bench_plugin_load TORVIK32)
endif()
