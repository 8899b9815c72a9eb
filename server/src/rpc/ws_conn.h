#pragma once

#include <memory>

#include "base/error.h"
#include "rpc/client.h"
#include "rpc/endpoint.h"
#include "rpc/message_conn.h"

namespace rpc {

/// Opens a WebSocket connection (ws or wss) to the endpoint: TCP, TLS with
/// verification of the peer, and the WebSocket handshake, all within
/// `options.requestTimeout`. Messages are sent as text frames.
base::Result<std::shared_ptr<IMessageConn>> DialWebSocket(const Endpoint& ep,
                                                          const Options& options);

}  // namespace rpc
