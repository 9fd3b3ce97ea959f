# Change recorder: what it costs a writer that creates and deletes files on the watched file system, with and
# without the recorder running (root only; scripts/bench-recorder runs it).
if(TARGET quillon-recorder AND TARGET quillon_chjournal)
  add_executable(recorder_bench ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cpp)
  target_include_directories(recorder_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(recorder_bench PRIVATE quillon_chjournal)
  target_compile_definitions(recorder_bench PRIVATE RECORDER_BIN="$<TARGET_FILE:quillon-recorder>")
  add_dependencies(recorder_bench quillon-recorder)
endif()
