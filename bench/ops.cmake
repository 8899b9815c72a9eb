# The cost of the metrics and of the metering decorators, each beside the
# same work without them, in one run.
if(TARGET quenvar_ops)
  quenvar_benchmark(ops_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ops_bench.cpp
    DEPS quenvar_ops)
endif()
