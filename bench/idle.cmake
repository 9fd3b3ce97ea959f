# Scan control service: the owner's pings while another user and the owner itself hold many idle
# connections (root: the other user's crowd drops to user 65534).
if(TARGET quillon_service AND TARGET quillon_client AND TARGET quillon_winfs AND NOT WIN32)
  add_executable(idle_bench ${CMAKE_CURRENT_LIST_DIR}/idle_bench.cpp)
  target_include_directories(idle_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(idle_bench PRIVATE quillon_service quillon_client quillon_winfs quillon_pausefs
                        benchmark::benchmark benchmark::benchmark_main)
endif()
