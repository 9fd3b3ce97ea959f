# Path-filter matching speed per walked entry.
add_executable(pathfilter_bench ${CMAKE_CURRENT_SOURCE_DIR}/pathfilter_bench.cpp)
target_include_directories(pathfilter_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(pathfilter_bench PRIVATE quillon_pathfilter benchmark::benchmark)
