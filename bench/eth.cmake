quenvar_benchmark(eth_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/eth_bench.cpp
  DEPS quenvar_eth)
