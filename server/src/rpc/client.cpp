#include "rpc/client.h"

#include <unistd.h>

#include "rpc/endpoint.h"
#include "rpc/http_client.h"
#include "rpc/stream_client.h"
#include "rpc/stream_conn.h"
#include "rpc/ws_conn.h"

namespace rpc {

base::Result<std::shared_ptr<Client>> Client::Dial(const std::string& url, Options options) {
  auto parsed = ParseEndpoint(url);
  if (parsed.err) return parsed.err;
  const Endpoint& ep = parsed.value();
  switch (ep.transport) {
    case Transport::kHttp:
      return NewHttpClient(ep, options);
    case Transport::kWebSocket:
      return NewStreamClient([ep, options] { return DialWebSocket(ep, options); }, true, options);
    case Transport::kIpc:
      return NewStreamClient([ep, options] { return DialIpc(ep.path, options); }, true, options);
    case Transport::kStdio:
      // End of input is final: there is nothing to dial again.
      return NewStreamClient([options] { return OpenFdPair(STDIN_FILENO, STDOUT_FILENO, options); },
                             false, options);
  }
  return base::Error("unknown transport");
}

}  // namespace rpc
