#pragma once

// The common fixture of the engine's tests on a scripted node: a relay
// server over the real node client talking to a fake node (with its chain
// view), a clock that moves only when the test says and an in-memory store.

#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "librelay/relay_server/relay_server.h"
#include "librelay/relay_server/testing/engine_test_util.h"
#include "librelay/relay_server/testing/fake_chain.h"
#include "librelay/relay_server/testing/fake_node.h"
#include "librelay/relay_server/testing/stepping_clock.h"
#include "librelay/txstore/testing/memory_store.h"

namespace relay::testing {

class FakeNodeServerTest : public ::testing::Test {
 protected:
  FakeNodeServerTest() : chain_(node_) {}

  /// A relay server on the fake node, the fixture's clock and store.
  std::shared_ptr<RelayServer> Server(ServerOptions o = {}) {
    o.clock = clock_;
    return NewServerFor(node_.Url(), store_, o);
  }
  int64_t Now() const { return base::UnixSeconds(clock_->Now()); }

  FakeNode node_;
  FakeChain chain_;
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::shared_ptr<txstore::testing::MemoryStore> store_ =
      std::make_shared<txstore::testing::MemoryStore>(clock_);
};

}  // namespace relay::testing
