# CreateRelayTransaction against the development chain and against a node
# that answers at once. It uses the engine's test fixtures (the fake node, the
# chain relay set-up, the JS request signer), so it needs the test build.
if(TARGET quenvar_testutil AND TARGET quenvar_rpc_testserver)
  quenvar_benchmark(relay_server_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_server_bench.cpp
    DEPS quenvar_relay_server quenvar_narv_ethclient quenvar_leveldb_store quenvar_rpc_testserver
         quenvar_testutil quenvar_abi)
  if(TARGET relay_server_bench)
    target_compile_definitions(relay_server_bench PRIVATE
      QUENVAR_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endif()
