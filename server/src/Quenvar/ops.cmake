# The operator's view: metrics, metering decorators and the admin listener,
# switched on at run time by QUENVAR_ADMIN_ADDR. Included from this folder's
# CMakeLists.txt before quenvar_daemon, which owns one.
quenvar_library(quenvar_ops
  SOURCES admin.cpp metering_client.cpp metering_relay.cpp metering_store.cpp ops.cpp
          relay_request_metrics.cpp
  DEPS quenvar_metrics quenvar_relay_server quenvar_narv_ethclient quenvar_http quenvar_log)

quenvar_test(admin_test
  SOURCES admin_test.cpp
  DEPS quenvar_ops quenvar_metrics_testing quenvar_testutil
  LABELS concurrency)
quenvar_test(metering_test
  SOURCES metering_test.cpp
  DEPS quenvar_ops quenvar_metrics_testing quenvar_testutil quenvar_rpc_testserver
  LABELS concurrency)
