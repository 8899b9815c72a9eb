quenvar_fuzzer(rlp_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rlp_fuzz.cpp
  DEPS quenvar_eth)
