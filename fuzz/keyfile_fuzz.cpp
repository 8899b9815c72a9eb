// Arbitrary bytes as a key file for DecryptKey. Three kinds of input, chosen
// by the first byte: the raw bytes as the file; a valid file with one member
// replaced by the remaining bytes (as JSON when they parse, else as a text);
// and a valid file opened with the remaining bytes as pass phrase. The key
// derivation is capped so that every run stays fast.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "eth/hex.h"
#include "keystore/key_file.h"

namespace {

constexpr std::string_view kPass = "fuzz";

const keystore::KdfLimits kLimits{
    .max_scrypt_memory = 128 * 16 * 2, .max_scrypt_work = 64, .max_pbkdf2_iterations = 16};

struct Template {
  eth::PrivateKey key;
  boost::json::object file;
};

const Template& GetTemplate() {
  static const Template t = [] {
    Template out;
    out.key = eth::PrivateKey::FromBytes(eth::DecodeHex("0x" + std::string(63, '0') + "7").value())
                  .value();
    auto json = keystore::EncryptKey(out.key, kPass, keystore::ScryptParams{2, 1, 1, 32});
    if (!json.ok()) std::abort();
    out.file = boost::json::parse(json.value()).as_object();
    return out;
  }();
  return t;
}

// Replaces the member at index `which` of the template's members.
std::string Mutate(uint8_t which, std::string_view text) {
  boost::json::object file = GetTemplate().file;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) v = boost::json::string(text);
  auto& crypto = file["crypto"].as_object();
  auto& kdfparams = crypto["kdfparams"].as_object();
  switch (which % 14) {
    case 0:
      file["version"] = v;
      break;
    case 1:
      file["address"] = v;
      break;
    case 2:
      file["crypto"] = v;
      break;
    case 3:
      crypto["cipher"] = v;
      break;
    case 4:
      crypto["cipherparams"] = v;
      break;
    case 5:
      crypto["ciphertext"] = v;
      break;
    case 6:
      crypto["kdf"] = v;
      break;
    case 7:
      crypto["kdfparams"] = v;
      break;
    case 8:
      crypto["mac"] = v;
      break;
    case 9:
      kdfparams["n"] = v;
      break;
    case 10:
      kdfparams["r"] = v;
      break;
    case 11:
      kdfparams["p"] = v;
      break;
    case 12:
      kdfparams["dklen"] = v;
      break;
    default:
      // The same file under PBKDF2 with the given iteration count.
      crypto["kdf"] = "pbkdf2";
      kdfparams["prf"] = "hmac-sha256";
      kdfparams["c"] = v;
      break;
  }
  return boost::json::serialize(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto key = keystore::DecryptKey(rest, kPass, kLimits);
      auto named = keystore::KeyFileAddress(rest);
      // A file that decrypts holds the key of the address it names.
      if (key.ok() && named.ok() && named.value() != key.value().ToAddress()) std::abort();
      break;
    }
    case 1: {
      if (rest.empty()) break;
      const std::string json = Mutate(static_cast<uint8_t>(rest[0]), rest.substr(1));
      auto key = keystore::DecryptKey(json, kPass, kLimits);
      if (key.ok() && key.value().ToAddress() != GetTemplate().key.ToAddress()) std::abort();
      break;
    }
    default: {
      auto key = keystore::DecryptKey(boost::json::serialize(GetTemplate().file), rest, kLimits);
      // Only the right pass phrase opens the file; any other is told so.
      // HMAC pads keys of up to 64 bytes with zeros, so trailing NUL bytes
      // give the same derived key.
      const bool right = rest.size() <= 64 && rest.substr(0, kPass.size()) == kPass &&
                         rest.find_first_not_of('\0', kPass.size()) == std::string_view::npos;
      if (key.ok() != right) std::abort();
      if (!key.ok() && key.err.Message() != keystore::kWrongPassphrase) std::abort();
      break;
    }
  }
  return 0;
}
