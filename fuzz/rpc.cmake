quenvar_fuzzer(rpc_message_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rpc_message_fuzz.cpp
  DEPS quenvar_rpc)
# Answers that nest deeply (the parser recurses once per level); the first
# byte chooses the size of the pieces the stream is cut into.
string(REPEAT "[" 4000 open)
quenvar_fuzz_seed(rpc_message_fuzz deep-arrays "A${open}")
string(REPEAT "{\"a\":" 800 open)
quenvar_fuzz_seed(rpc_message_fuzz deep-objects "\t{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":${open}")
