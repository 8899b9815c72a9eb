/*
 * Builds the JSON reply by hand, appending each field in turn to one string.
 */
#include "librelay/relay_server/wire/get_eth_addr_response.h"

#include "librelay/relay_server/wire/json_text.h"

namespace relay {

std::string EncodeGetEthAddrResponse(const GetEthAddrResponse& r) {
  std::string out = "{\"RelayServerAddress\":\"";
  out += r.RelayServerAddress.Hex();
  out += "\",\"MinGasPrice\":";
  out += eth::ToDecimal(r.MinGasPrice);
  out += ",\"Ready\":";
  out += r.Ready ? "true" : "false";
  out += ",\"Version\":";
  // Free text, unlike the fields above, so it goes through the helper, which must also supply the
  // quotes.
  wire::AppendJsonString(out, r.Version);
  out += '}';
  return out;
}

}  // namespace relay
