quenvar_fuzzer(abi_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/abi_fuzz.cpp
  DEPS quenvar_abi)
if(TARGET abi_fuzz)
  target_compile_definitions(abi_fuzz PRIVATE
    QUENVAR_HUB_ABI_PATH="${PROJECT_SOURCE_DIR}/contracts/abi/IRelayHub.abi.json")
endif()
