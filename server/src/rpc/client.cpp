#include "rpc/client.h"

#include <unistd.h>

#include <future>
#include <system_error>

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

// Concurrent single calls: the first on the caller's thread, the others on
// threads of their own. A client that can do better overrides this.
std::vector<base::Result<boost::json::value>> Client::CallBatch(
    std::vector<BatchRequest> requests) {
  std::vector<base::Result<boost::json::value>> outcomes(requests.size());
  if (requests.empty()) return outcomes;
  std::vector<std::future<base::Result<boost::json::value>>> others;
  others.reserve(requests.size() - 1);
  for (size_t i = 1; i < requests.size(); ++i) {
    auto call = [this, &r = requests[i]] { return Call(r.method, std::move(r.params)); };
    try {
      others.push_back(std::async(std::launch::async, call));
    } catch (const std::system_error&) {
      // No thread to be had: this one goes after the first, on this thread.
      others.push_back(std::async(std::launch::deferred, call));
    }
  }
  outcomes[0] = Call(requests[0].method, std::move(requests[0].params));
  for (size_t i = 1; i < requests.size(); ++i) outcomes[i] = others[i - 1].get();
  return outcomes;
}

}  // namespace rpc
