quenvar_fuzzer(relay_request_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_request_fuzz.cpp
  DEPS quenvar_wire)
# Bodies that nest deeply (the parser recurses once per level).
string(REPEAT "[" 4000 open)
quenvar_fuzz_seed(relay_request_fuzz deep-arrays "${open}")
string(REPEAT "[" 2000 open)
string(REPEAT "]" 2000 close)
quenvar_fuzz_seed(relay_request_fuzz deep-pairs "${open}${close}")
string(REPEAT "{\"a\":" 800 open)
quenvar_fuzz_seed(relay_request_fuzz deep-objects "${open}1")
string(REPEAT "[{\"a\":" 20 open)
string(REPEAT "}]" 20 close)
quenvar_fuzz_seed(relay_request_fuzz deep-unknown-key "{\"X\":${open}1${close},\"RelayFee\":1}")
