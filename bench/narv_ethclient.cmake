# The node client's own cost per request, over the fake JSON-RPC server (a
# test library, so only when the tests are built) and over an in-process
# stand-in for the JSON-RPC client.
if(TARGET quenvar_rpc_testserver)
  quenvar_benchmark(narv_ethclient_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/narv_ethclient_bench.cpp
    DEPS quenvar_narv_ethclient quenvar_rpc_testserver)
endif()
