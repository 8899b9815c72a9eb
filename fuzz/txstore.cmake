quenvar_fuzzer(tx_value_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tx_value_fuzz.cpp
  DEPS quenvar_txstore)
