quenvar_fuzzer(rpc_message_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_message_fuzz.cpp
  DEPS quenvar_rpc)
