quenvar_benchmark(keystore_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keystore_bench.cpp
  DEPS quenvar_keystore)
