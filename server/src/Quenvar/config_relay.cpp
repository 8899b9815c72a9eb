/*
 * Builds the relay server from its parts in order of need: key, node client, transaction store,
 * then the server that takes all three. Each failed step ends the process, so later steps can use
 * the values unchecked.
 */
#include "Quenvar/config_relay.h"

#include "Quenvar/ops.h"
#include "Quenvar/state.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/txstore/leveldb_store/leveldb_store.h"
#include "utils/key_loader.h"
#include "utils/log.h"

namespace quenvar {

void configRelay(const relay::RelayParams& params) {
  LOG("Constructing relay server in url ", params.Url);
  // keyDir is not part of params, so it must be set before this call.
  eth::PrivateKey key = utils::loadPrivateKey(keyDir);
  LOG("relay server address: ", key.ToAddress());

  auto client = ethclient::NewEthClient(params.EthereumNodeURL, params.DefaultGasPrice);
  if (!client.ok()) LOG_FATAL("Could not connect to ethereum node", client.err);

  auto store = txstore::NewLevelDbTxStore(params.DBFile, nullptr);
  if (!store.ok()) LOG_FATAL("Could not create local transactions database", store.err);

  // MeterClient and MeterStore hand back their argument unless the admin
  // listener is on.
  auto server = relay::NewRelayServerFromParams(params, key, MeterClient(client.value()),
                                                MeterStore(store.value()), nullptr);
  if (!server.ok()) LOG_FATAL("Could not create Relay Server", server.err);

  // Set last, so the handle only ever receives a fully built server.
  relayHandle = MeterRelay(server.value());
}

}  // namespace quenvar
