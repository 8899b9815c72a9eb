quenvar_benchmark(txstore_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/txstore_bench.cpp
  DEPS quenvar_leveldb_store)
if(TARGET txstore_bench)
  # Synced writes are timed on the build tree's file system: /tmp is often a
  # RAM disk.
  target_compile_definitions(txstore_bench PRIVATE
    QUENVAR_BENCH_DEFAULT_DIR="${PROJECT_BINARY_DIR}/bench-scratch")
endif()
