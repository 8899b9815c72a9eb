#include "rpc/client.h"

#include "rpc/endpoint.h"
#include "rpc/http_client.h"

namespace rpc {

base::Result<std::shared_ptr<Client>> Client::Dial(const std::string& url, Options options) {
  auto ep = ParseEndpoint(url);
  if (ep.err) return ep.err;
  switch (ep.value.transport) {
    case Transport::kHttp:
      return NewHttpClient(ep.value, options);
    case Transport::kWebSocket:
    case Transport::kIpc:
    case Transport::kStdio:
      break;
  }
  return base::Errorf("{} transport is not built yet", ep.value.display);
}

}  // namespace rpc
