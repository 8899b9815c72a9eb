# The HTTP server under wrk beside a minimal Beast server, and the daemon's
# memory and threads with many connections open (runs the Quenvar executable).
if(TARGET quenvar_e2e_process)
  quenvar_benchmark(http_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_bench.cpp
    DEPS quenvar_http quenvar_e2e_process quenvar_asio)
endif()
