# State map: bulk Update and a full ReadDir paging of a large folder.
if(TARGET quillon_sqlitesmap)
  add_executable(smap_bench ${CMAKE_CURRENT_LIST_DIR}/smap_bench.cpp)
  target_include_directories(smap_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(smap_bench PRIVATE quillon_sqlitesmap benchmark::benchmark benchmark::benchmark_main)
endif()
