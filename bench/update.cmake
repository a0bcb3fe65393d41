# Benchmark of the update pass (linux64; included by bench/CMakeLists.txt).
if(TARGET fenwick_library AND TARGET capsule_signing AND TORVIK_BITS EQUAL 64)
  find_package(benchmark REQUIRED)
  add_executable(bench_update ${CMAKE_CURRENT_LIST_DIR}/bench_update.cpp)
  target_link_libraries(bench_update PRIVATE kalo capsule_signing benchmark::benchmark ${CMAKE_DL_LIBS})
  target_compile_definitions(bench_update PRIVATE FENWICK_PATH="$<TARGET_FILE:fenwick_library>")
  add_dependencies(bench_update fenwick_library)
  # The whole native `fenwick update` process for the same three capsules.
  add_custom_target(bench_fenwick_process
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/bench_update_process.sh $<TARGET_FILE_DIR:fenwick>
    DEPENDS fenwick vboard vboard-flash bench_update USES_TERMINAL)
  # An identical-capsule update's peak memory, socket round trips and time
  # (natively; the Windows builds: bench_update_footprint.sh BIN WIN32_BIN WIN64_BIN).
  add_custom_target(bench_fenwick_footprint
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/bench_update_footprint.sh $<TARGET_FILE_DIR:fenwick>
    DEPENDS fenwick vboard vboard-flash bench_update USES_TERMINAL)
endif()
