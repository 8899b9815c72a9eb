#pragma once

// Shared set-up of the engine's tests: a relay server over a node client for
// a given URL, and control of the process-wide nonce counter.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "eth/hex.h"
#include "eth/private_key.h"
#include "librelay/narv_ethclient/narv_client.h"
#include "librelay/relay_server/nonce.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/test_params.h"
#include "librelay/txstore/tx_store.h"

namespace relay::testing {

/// The relay's key in the fake-node tests (address 0x2c7536E3605D9C16a7a3D7b1898e529396a65c23).
inline eth::PrivateKey FakeRelayKey() {
  return eth::PrivateKey::FromBytes(
             eth::DecodeHex("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
                 .value())
      .value();
}

/// The hub address of the fake-node tests.
inline eth::Address FakeHubAddress() {
  return eth::Address::FromHex("0x254dffcd3277c0b1660f6d42efbb754edababc2b").value();
}

struct ServerOptions {
  eth::Address hub = FakeHubAddress();
  eth::PrivateKey key = FakeRelayKey();
  eth::BigInt fee = 10;
  eth::Address owner;
  std::string url = "http://relay.test:8090";
  eth::BigInt stake = eth::BigInt(1000000000000000000);
  bool devMode = false;
  uint64_t logBlockRange = 2000;
  uint64_t registrationBlockRate = 5800;
  std::shared_ptr<const base::IClock> clock;
};

/// A relay server talking to the node at `url` through the real node client.
inline std::shared_ptr<RelayServer> NewServerFor(const std::string& url,
                                                 std::shared_ptr<txstore::ITxStore> store,
                                                 const ServerOptions& o = {}) {
  auto client = ethclient::NewEthClient(url, 1000000000);
  EXPECT_TRUE(client.ok()) << client.err.Message();
  RelayParams params = TestRelayParams(o.hub, url, o.fee, o.url);
  params.OwnerAddress = o.owner;
  params.StakeAmount = o.stake;
  params.DevMode = o.devMode;
  params.LogBlockRange = o.logBlockRange;
  params.RegistrationBlockRate = o.registrationBlockRate;
  auto server = NewRelayServerFromParams(params, o.key, client.value(), std::move(store), o.clock);
  EXPECT_TRUE(server.ok()) << server.err.Message();
  return server.value();
}

/// Sets the process-wide nonce counter, as a send would: under the lock.
inline void SetNonceCounter(uint64_t value) {
  std::lock_guard lock(nonceLock);
  nonceCounter.store(value);
}

}  // namespace relay::testing
