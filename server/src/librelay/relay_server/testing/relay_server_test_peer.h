#pragma once

// The engine tests' one way into a relay server's private parts: what a
// test reads or drives there that no caller of the engine may. The key is
// not among them: a test that needs the relay's key builds it from the key
// it gave.

#include <memory>

#include "base/clock.h"
#include "eth/address.h"
#include "librelay/relay_hub_sol/relay_hub.h"
#include "librelay/relay_server/relay_server.h"

namespace relay::testing {

class RelayServerTestPeer {
 public:
  explicit RelayServerTestPeer(RelayServer& server) : server_(server) {}

  /// The owner as now known: the configured one, or the hub's once adopted.
  eth::Address Owner() const { return server_.owner_.Load(); }
  /// The engine's time source.
  const std::shared_ptr<const base::IClock>& Clock() const { return server_.clock_; }
  /// The typed binding of the relay's hub.
  relayhub::IRelayHub& Hub() const { return *server_.hub_; }

 private:
  RelayServer& server_;
};

}  // namespace relay::testing
