# One hardware-monitor reading as a host polls it: a temperature, a fan
# speed and a voltage, each under the ACPI global lock.
if(TARGET TORVIK32)
  add_executable(bench_plugin_sensors ${CMAKE_CURRENT_LIST_DIR}/plugin_sensors.cpp)
  target_link_libraries(bench_plugin_sensors PRIVATE interfaces kalo morax benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_plugin_sensors PRIVATE PLUGIN_PATH="$<TARGET_FILE:TORVIK32>")
  add_dependencies(bench_plugin_sensors TORVIK32)
endif()
