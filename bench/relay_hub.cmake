# The hub binding's own cost per member, over a node that answers at once.
quenvar_benchmark(relay_hub_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_hub_bench.cpp
  DEPS quenvar_relay_hub)
