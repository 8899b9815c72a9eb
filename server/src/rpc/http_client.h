#pragma once

#include <memory>

#include "base/error.h"
#include "rpc/client.h"
#include "rpc/endpoint.h"

namespace rpc {

/// A client that POSTs each request to an http(s) endpoint. Nothing is sent
/// here; connections are opened by requests and kept alive for reuse.
base::Result<std::shared_ptr<Client>> NewHttpClient(const Endpoint& ep, const Options& options);

}  // namespace rpc
