#pragma once

#include <functional>
#include <memory>

#include "librelay/narv_ethclient/iclient.h"

namespace rpc {
class Client;
}  // namespace rpc

namespace ethclient {

/// Subscribes to "logs" matching `query` ("eth_subscribe" ["logs", filter])
/// and hands each notification, decoded, to `sink` on the connection's
/// reader thread. A notification that is no valid log fails the stream
/// with the decoding error, and no later log reaches the sink.
base::Result<std::shared_ptr<ISubscription>> SubscribeLogs(
    rpc::Client& rpc, const eth::FilterQuery& query, std::function<void(const eth::Log&)> sink);

}  // namespace ethclient
