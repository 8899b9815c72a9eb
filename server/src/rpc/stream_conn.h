#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "rpc/client.h"
#include "rpc/message_conn.h"

namespace rpc {

/// Connects to a local IPC (Unix domain) socket. JSON messages travel back to
/// back; each one we send ends with a newline.
base::Result<std::shared_ptr<IMessageConn>> DialIpc(const std::string& path,
                                                    const Options& options);

/// Speaks over a pair of file descriptors (read from `inFd`, write to
/// `outFd`), which are duplicated: the originals stay open. The descriptors'
/// files are switched to non-blocking mode.
base::Result<std::shared_ptr<IMessageConn>> OpenFdPair(int inFd, int outFd, const Options& options);

}  // namespace rpc
