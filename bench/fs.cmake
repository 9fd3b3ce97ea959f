# File-system layer: listing and stat of the POSIX layer, and the cost of the pause gate while running.
if(TARGET quillon_winfs AND TARGET quillon_pausefs)
  add_executable(fs_bench ${CMAKE_CURRENT_LIST_DIR}/fs_bench.cpp)
  target_include_directories(fs_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fs_bench PRIVATE quillon_winfs quillon_pausefs benchmark::benchmark)
endif()
