quenvar_fuzzer(relay_request_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_request_fuzz.cpp
  DEPS quenvar_wire)
