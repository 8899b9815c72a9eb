quenvar_fuzzer(keyfile_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/keyfile_fuzz.cpp
  DEPS quenvar_keystore)
