// Arbitrary bytes as the body of a "/relay" request. Nothing may crash or
// leak; a body that decodes must re-encode to JSON that decodes again to the
// same fields (and so to the same text once more); and the error reply of a
// refused body must be JSON that reads back to the decoder's message.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "librelay/relay_server/wire/relay_request_json.h"
#include "librelay/relay_server/wire/reply_json.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail) {
  fprintf(stderr, "relay_request_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
          detail.data());
  abort();
}

bool SameFields(const relay::RelayTransactionRequest& a, const relay::RelayTransactionRequest& b) {
  return a.EncodedFunction == b.EncodedFunction && a.ApprovalData == b.ApprovalData &&
         a.Signature == b.Signature && a.From == b.From && a.To == b.To &&
         a.GasPrice == b.GasPrice && a.GasLimit == b.GasLimit &&
         a.RecipientNonce == b.RecipientNonce && a.RelayMaxNonce == b.RelayMaxNonce &&
         a.RelayFee == b.RelayFee && a.RelayHubAddress == b.RelayHubAddress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  relay::RelayTransactionRequest first;
  base::Error err = relay::DecodeRelayTransactionRequest(body, first);
  if (err) {
    std::string reply = relay::EncodeErrorReply(err.Message());
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(reply, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) Fail("error reply", reply);
    // Messages are ASCII apart from what they quote, so they read back whole.
    if (v.at("error").as_string() != err.Message()) Fail("error text changed", reply);
    return 0;
  }
  std::string json = relay::EncodeRelayTransactionRequest(first);
  relay::RelayTransactionRequest second;
  if (base::Error again = relay::DecodeRelayTransactionRequest(json, second)) {
    Fail(again.Message().c_str(), json);
  }
  if (!SameFields(first, second)) Fail("fields changed", json);
  if (relay::EncodeRelayTransactionRequest(second) != json) Fail("encoding changed", json);
  return 0;
}
