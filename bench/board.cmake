# Benchmarks of the virtual board itself: what one driver access costs.
add_executable(bench_board ${CMAKE_CURRENT_LIST_DIR}/bench_board.cpp)
target_link_libraries(bench_board PRIVATE kalo benchmark::benchmark)
