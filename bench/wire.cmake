# Wire records: encoding and decoding of 1000-item batches, the body of every GetChanges and CommitChanges.
if(TARGET quillon_wire)
  add_executable(wire_bench ${CMAKE_CURRENT_LIST_DIR}/wire_bench.cpp)
  target_include_directories(wire_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(wire_bench PRIVATE quillon_wire benchmark::benchmark benchmark::benchmark_main)
endif()
