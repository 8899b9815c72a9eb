/*
 * Builds the two reply bodies by appending to one string, so the key order and the absence of
 * blanks are fixed by the code itself. A transaction first goes through the RLP encoder purely as
 * a check.
 */
#include "librelay/relay_server/wire/reply_json.h"

#include "eth/hex.h"
#include "librelay/relay_server/wire/json_text.h"

namespace relay {

base::Result<std::string> EncodeSignedTransaction(const eth::Transaction& tx) {
  // The encoding checks every value's range, so the quantities below are
  // never negative.
  base::Result<eth::Bytes> rlp = eth::EncodeTransaction(tx);
  if (rlp.err) return base::Error("cannot encode the signed transaction: " + rlp.err.Message());
  std::string out;
  // Two digits per input byte plus 512 for everything else: 3 bytes of data reserve 518. Only a
  // hint, since the string still grows.
  out.reserve(512 + 2 * tx.data.size());
  // The key carries its own brace or comma and colon, so nonce 255 appends {"nonce":"0xff".
  auto quantity = [&](const char* key, const auto& v) {
    out += key;
    out += '"';
    out += eth::ToQuantity(v);
    out += '"';
  };
  quantity("{\"nonce\":", tx.nonce);
  quantity(",\"gasPrice\":", tx.gasPrice);
  quantity(",\"gas\":", tx.gas);
  out += ",\"to\":";
  out += tx.to ? "\"" + tx.to->Hex() + "\"" : std::string("null");
  quantity(",\"value\":", tx.value);
  out += ",\"input\":\"";
  out += eth::Hex(tx.data);
  out += '"';
  quantity(",\"v\":", tx.v);
  quantity(",\"r\":", tx.r);
  quantity(",\"s\":", tx.s);
  out += ",\"hash\":\"";
  out += tx.Hash().Hex();
  out += "\"}";
  return out;
}

std::string EncodeErrorReply(std::string_view text) {
  std::string out = "{\"error\":";
  wire::AppendJsonString(out, text);
  out += '}';
  return out;
}

}  // namespace relay
