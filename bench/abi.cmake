quenvar_benchmark(abi_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/abi_bench.cpp
  DEPS quenvar_abi)
if(TARGET abi_bench)
  target_compile_definitions(abi_bench PRIVATE
    QUENVAR_HUB_ABI_PATH="${PROJECT_SOURCE_DIR}/contracts/abi/IRelayHub.abi.json")
endif()
