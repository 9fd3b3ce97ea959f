# Walker: first walk, unchanged rescan, rescan after 1% changed and smart walk of a generated tree, with
# find -printf on the same tree as the lower bound and peak memory per phase.
if(TARGET quillon_scan AND TARGET quillon_pausefs AND TARGET quillon_winfs)
  add_executable(walker_bench ${CMAKE_CURRENT_LIST_DIR}/walker_bench.cpp)
  target_include_directories(walker_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(walker_bench PRIVATE quillon_scan quillon_scanopen quillon_pausefs quillon_winfs benchmark::benchmark
                        benchmark::benchmark_main)
endif()
