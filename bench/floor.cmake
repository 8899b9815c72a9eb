quenvar_benchmark(floor_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/floor_bench.cpp
  DEPS quenvar_leveldb_store)
if(TARGET floor_bench)
  # The store's synced writes go to the build tree's file system: /tmp is
  # often a RAM disk.
  target_compile_definitions(floor_bench PRIVATE
    QUENVAR_BENCH_DEFAULT_DIR="${PROJECT_BINARY_DIR}/bench-scratch")
endif()
