# "/relay" end to end through the real daemon on the development chain,
# beside the same engine calls made in process. It uses the engine's chain
# fixture and the daemon runner, so it needs the test build.
if(TARGET quenvar_testutil AND TARGET quenvar_e2e_process AND TARGET quenvar_wire
   AND TARGET quenvar_rpc_testserver)
  quenvar_benchmark(routes_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/routes_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/routes_bench_conn.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/delay_proxy.cpp ${CMAKE_CURRENT_SOURCE_DIR}/instant_node.cpp
    DEPS quenvar_relay_server quenvar_narv_ethclient quenvar_leveldb_store quenvar_testutil
         quenvar_e2e_process quenvar_wire quenvar_rpc_testserver)
  if(TARGET routes_bench)
    target_compile_definitions(routes_bench PRIVATE
      QUENVAR_BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  endif()
endif()
