# Journal scan on Linux: an empty scan (nothing changed since the kept position) through the system journal
# device, over journals of growing size that a writer keeps as the change recorder does (root only: files are
# found by their handles).
if(TARGET quillon_usn AND TARGET quillon_chjournal)
  add_executable(journalscan_bench ${CMAKE_CURRENT_LIST_DIR}/journalscan_bench.cpp)
  target_include_directories(journalscan_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(journalscan_bench PRIVATE quillon_usn quillon_chjournal quillon_winfs benchmark::benchmark
                        benchmark::benchmark_main)
endif()
