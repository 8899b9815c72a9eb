#pragma once

#include <memory>

#include "base/error.h"
#include "rpc/client.h"
#include "rpc/message_conn.h"

namespace rpc {

/// A client over message connections (ws, ipc, stdio): requests multiplexed
/// by id, "<ns>_subscription" notifications routed by subscription id.
/// `dial` opens the first connection here; when `redial`, a request after a
/// lost connection dials again.
base::Result<std::shared_ptr<Client>> NewStreamClient(MessageConnDialer dial, bool redial,
                                                      const Options& options);

}  // namespace rpc
