# Benchmarks of the virtual board itself: what one driver access costs.
add_executable(bench_board ${CMAKE_CURRENT_LIST_DIR}/bench_board.cpp)
target_link_libraries(bench_board PRIVATE kalo benchmark::benchmark)

# The access path through the board process, beside the in-process board.
if(TARGET vboard)
  add_executable(bench_board_process ${CMAKE_CURRENT_LIST_DIR}/bench_board_process.cpp)
  target_link_libraries(bench_board_process PRIVATE kalo benchmark::benchmark)
  add_dependencies(bench_board_process vboard)
endif()
