# Start-up time and idle memory of the Quenvar executable, run as a process.
if(TARGET quenvar_e2e_process)
  quenvar_benchmark(daemon_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon_bench.cpp
    DEPS quenvar_e2e_process)
endif()
