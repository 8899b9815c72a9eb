quenvar_benchmark(txstore_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/txstore_bench.cpp
  DEPS quenvar_leveldb_store)
