# One regulator register read and write through the board's SMBus host
# controller: ns and port accesses per transaction.
if(TARGET plugin_static)
  add_executable(bench_plugin_smbus ${CMAKE_CURRENT_LIST_DIR}/plugin_smbus.cpp)
  target_link_libraries(bench_plugin_smbus PRIVATE plugin_static benchmark::benchmark)
  target_include_directories(bench_plugin_smbus PRIVATE ${PROJECT_SOURCE_DIR})
endif()
