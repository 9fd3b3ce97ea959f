# Scan control service: a first scan through the whole REST loop (walk, T-Log writes, JSON both ways,
# commits) against find -printf on the same tree, with the walk, JSON and SQLite shares measured apart.
if(TARGET quillon_service AND TARGET quillon_client AND TARGET quillon_winfs)
  add_executable(service_bench ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp)
  target_include_directories(service_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(service_bench PRIVATE quillon_service quillon_client quillon_winfs benchmark::benchmark
                        benchmark::benchmark_main)
endif()
