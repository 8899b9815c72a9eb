#include "rpc/endpoint.h"

#include <openssl/evp.h>

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

#include "base/quote.h"

namespace rpc {
namespace {

// The scheme of `url` in lower case when it begins with one
// (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"), else empty.
std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return "";
    scheme.push_back(static_cast<char>(std::tolower(u)));
  }
  return scheme;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint ep;
  std::string scheme = SchemeOf(url);
  // "stdio" alone is the standard streams too, as the usage shows it; a
  // socket file of that name is "./stdio".
  if (scheme == "stdio" || boost::urls::grammar::ci_is_equal(url, "stdio")) {
    ep.transport = Transport::kStdio;
    ep.display = std::string(kStdioDisplay);
    return ep;
  }
  if (scheme.empty()) {
    if (url.empty()) return base::Error("empty node URL");
    ep.transport = Transport::kIpc;
    ep.path = std::string(url);
    ep.display = std::string(kIpcDisplay);
    return ep;
  }
  if (scheme == "http" || scheme == "https") {
    ep.transport = Transport::kHttp;
    ep.tls = scheme == "https";
  } else if (scheme == "ws" || scheme == "wss") {
    ep.transport = Transport::kWebSocket;
    ep.tls = scheme == "wss";
  } else {
    return base::Error("no known transport for URL scheme " + base::Quote(scheme));
  }

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return base::Errorf("invalid node URL: {}", parsed.error().message());
  }
  const boost::urls::url_view& u = *parsed;
  ep.host = u.host_address();
  if (ep.host.empty()) return base::Error("invalid node URL: no host");
  ep.port = u.has_port() ? std::string(u.port()) : std::string(ep.tls ? "443" : "80");
  if (u.has_port() && u.port().empty()) return base::Error("invalid node URL: empty port");
  ep.hostHeader = std::string(u.encoded_host_and_port());
  ep.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) {
    ep.authorization = "Basic " + Base64(std::string(u.user()) + ":" + std::string(u.password()));
  }
  // Hosted nodes carry their API key in the path or the query: messages
  // name the scheme, host and port only.
  ep.display = scheme + "://" + ep.hostHeader;
  return ep;
}

}  // namespace rpc
