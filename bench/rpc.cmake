# The JSON-RPC client's cost per request over each transport, against the
# fake JSON-RPC server (a test library, so only when the tests are built).
if(TARGET quenvar_rpc_testserver)
  quenvar_benchmark(rpc_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_bench.cpp
    DEPS quenvar_rpc quenvar_rpc_testserver)
endif()
