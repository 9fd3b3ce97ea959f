# Telemetry throughput: items through PutTelemetryItem until Close has aggregated them.
add_executable(telemetry_bench ${CMAKE_CURRENT_SOURCE_DIR}/telemetry_bench.cpp)
target_include_directories(telemetry_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(telemetry_bench PRIVATE quillon_telemetry benchmark::benchmark)
