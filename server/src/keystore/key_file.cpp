/*
 * Seals a private key into key file JSON under a pass phrase and opens it again. Reading runs in a
 * fixed order: ParseSealedKey checks the fields and, through ParseKdf, the derivation's cost; only
 * then is the key derived, the MAC compared, the secret decrypted and the address matched. Writing
 * runs the same steps backwards, with a fresh salt and IV. Both directions split the derived key
 * alike: AesCtr takes its first 16 bytes, Mac the next 16. Failures travel as base::Error, and the
 * first one ends the call.
 */
#include "keystore/key_file.h"

#include <cryptopp/aes.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <boost/json.hpp>
#include <exception>
#include <optional>

#include "base/quote.h"
#include "eth/hex.h"
#include "eth/keccak.h"
#include "keystore/key_json.h"
#include "keystore/random.h"

namespace keystore {
namespace {

// CTR mode adds no padding, so the cipher text is as long as the secret.
constexpr size_t kSecretLen = 32;
constexpr size_t kIvLen = 16;
// For new files only; a file being read may have a salt of 0 to kMaxSaltLen bytes.
constexpr size_t kSaltLen = 32;
constexpr size_t kCipherKeyLen = 16;

// A text taken from the file, quoted and cut to a readable length.
std::string QuoteShort(std::string_view s) {
  // Counted in bytes. The dots go after the closing quote, which sets them apart from the file's
  // own text.
  constexpr size_t kMax = 64;
  return s.size() <= kMax ? base::Quote(s) : base::Quote(s.substr(0, kMax)) + "...";
}

enum class Kdf { kScrypt, kPbkdf2 };

// A key file's fields, checked but not yet decrypted.
struct SealedKey {
  eth::Bytes iv;
  eth::Bytes ciphertext;
  eth::Bytes mac;
  Kdf kdf = Kdf::kScrypt;
  eth::Bytes salt;
  // Carries its own copy of dklen, which is the one DeriveScrypt uses.
  ScryptParams scrypt;      // with kScrypt
  uint64_t iterations = 0;  // with kPbkdf2
  uint64_t dklen = 0;
  // Empty when the file names no address; DecryptKey then has nothing to compare the key with.
  std::optional<eth::Address> address;
};

// The MAC of the format: Keccak-256 of the derived key's bytes 16..32
// followed by the cipher text.
eth::Hash Mac(const CryptoPP::SecByteBlock& derived, eth::BytesView ciphertext) {
  // Holds half of the derived key, so it is a block that wipes itself.
  CryptoPP::SecByteBlock input(16 + ciphertext.size());
  // Needs at least 32 derived bytes, which kMinDkLen ensures. With a dklen of 64, bytes 32 to 63
  // go unused.
  std::copy(derived.begin() + 16, derived.begin() + 32, input.begin());
  std::copy(ciphertext.begin(), ciphertext.end(), input.begin() + 16);
  return eth::Keccak256(eth::BytesView(input.data(), input.size()));
}

// AES-128-CTR (encryption and decryption are the same) keyed with the
// derived key's first 16 bytes.
base::Error AesCtr(const CryptoPP::SecByteBlock& derived, eth::BytesView iv, eth::BytesView in,
                   uint8_t* out) {
  try {
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption cipher;
    // The output buffer must hold in.size() bytes; CTR writes exactly as many as it reads.
    cipher.SetKeyWithIV(derived.data(), kCipherKeyLen, iv.data(), iv.size());
    cipher.ProcessData(out, in.data(), in.size());
    return {};
  } catch (const std::exception& e) {
    return base::Errorf("aes-128-ctr failed: {}", e.what());
  }
}

base::Result<boost::json::object> ParseObject(std::string_view json) {
  try {
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = kMaxKeyFileDepth;
    // Syntax errors and too deep nesting arrive in ec; the catch below is for what still throws,
    // such as a failed allocation.
    boost::json::value v = boost::json::parse(json, ec, {}, options);
    if (ec) return base::Errorf("key file is not JSON: {}", ec.message());
    if (!v.is_object()) return base::Error("key file is not a JSON object");
    return std::move(v.get_object());
  } catch (const std::exception& e) {
    return base::Errorf("key file is not JSON: {}", e.what());
  }
}

base::Error ParseKdf(const boost::json::object& crypto, const KdfLimits& limits, SealedKey& out) {
  auto kdf = keyjson::String(crypto, "crypto.kdf");
  if (!kdf.ok()) return kdf.err;
  // Any other name ends here, so below, whatever is not scrypt must be pbkdf2.
  if (kdf.value() != "scrypt" && kdf.value() != "pbkdf2") {
    return base::Errorf("unsupported key derivation function {}", QuoteShort(kdf.value()));
  }
  auto params = keyjson::Object(crypto, "crypto.kdfparams");
  if (!params.ok()) return params.err;
  const boost::json::object& kp = *params.value();

  auto dklen = keyjson::Uint(kp, "crypto.kdfparams.dklen");
  if (!dklen.ok()) return dklen.err;
  // The lower bound of 0 admits an empty salt, which the derivations can handle.
  auto salt = keyjson::Hex(kp, "crypto.kdfparams.salt", 0, kMaxSaltLen);
  if (!salt.ok()) return salt.err;
  out.dklen = dklen.value();
  out.salt = std::move(salt.value());

  if (kdf.value() == "scrypt") {
    out.kdf = Kdf::kScrypt;
    auto n = keyjson::Uint(kp, "crypto.kdfparams.n");
    if (!n.ok()) return n.err;
    auto r = keyjson::Uint(kp, "crypto.kdfparams.r");
    if (!r.ok()) return r.err;
    auto p = keyjson::Uint(kp, "crypto.kdfparams.p");
    if (!p.ok()) return p.err;
    // Filled by position: n, r, p, dklen. All four have the same type, so a swap would still
    // compile.
    out.scrypt = ScryptParams{n.value(), r.value(), p.value(), out.dklen};
    // Tests dklen as well, which is why the separate range check below serves only pbkdf2.
    if (auto err = CheckScryptParams(out.scrypt, limits)) return base::Errorf("key file: {}", err);
    return {};
  }
  out.kdf = Kdf::kPbkdf2;
  auto prf = keyjson::String(kp, "crypto.kdfparams.prf");
  if (!prf.ok()) return prf.err;
  if (prf.value() != "hmac-sha256") {
    return base::Errorf("unsupported pbkdf2 prf {}", QuoteShort(prf.value()));
  }
  auto c = keyjson::Uint(kp, "crypto.kdfparams.c");
  if (!c.ok()) return c.err;
  // Must come before any derivation, since the running time grows with this count. A limit raised
  // above the range of unsigned int does not help: DerivePbkdf2Sha256 refuses such counts.
  if (c.value() < 1 || c.value() > limits.max_pbkdf2_iterations) {
    return base::Errorf("key file pbkdf2 iteration count {} out of range [1, {}]", c.value(),
                        limits.max_pbkdf2_iterations);
  }
  if (out.dklen < kMinDkLen || out.dklen > kMaxDkLen) {
    return base::Errorf("key file dklen {} out of range [{}, {}]", out.dklen, kMinDkLen, kMaxDkLen);
  }
  out.iterations = c.value();
  return {};
}

base::Result<SealedKey> ParseSealedKey(std::string_view json, const KdfLimits& limits) {
  auto root = ParseObject(json);
  if (!root.ok()) return root.err;
  const boost::json::object& obj = root.value();

  auto version = keyjson::Uint(obj, "version");
  if (!version.ok()) return version.err;
  if (version.value() != 3)
    return base::Errorf("key file version {} is not supported", version.value());

  SealedKey out;
  auto address = keyjson::Address(obj);
  if (!address.ok()) return address.err;
  out.address = address.value();

  auto crypto = keyjson::Object(obj, "crypto");
  if (!crypto.ok()) return crypto.err;
  const boost::json::object& c = *crypto.value();

  auto cipher = keyjson::String(c, "crypto.cipher");
  if (!cipher.ok()) return cipher.err;
  if (cipher.value() != "aes-128-ctr") {
    return base::Errorf("unsupported cipher {}", QuoteShort(cipher.value()));
  }
  auto cipherparams = keyjson::Object(c, "crypto.cipherparams");
  if (!cipherparams.ok()) return cipherparams.err;
  auto iv = keyjson::Hex(*cipherparams.value(), "crypto.cipherparams.iv", kIvLen, kIvLen);
  if (!iv.ok()) return iv.err;
  // The exact length matters: DecryptKey decrypts into a buffer of kSecretLen bytes, and a longer
  // text would run past its end.
  auto ciphertext = keyjson::Hex(c, "crypto.ciphertext", kSecretLen, kSecretLen);
  if (!ciphertext.ok()) return ciphertext.err;
  // Exactly 32 bytes, because the comparison in DecryptKey reads a full hash length from this
  // buffer.
  auto mac = keyjson::Hex(c, "crypto.mac", 32, 32);
  if (!mac.ok()) return mac.err;
  out.iv = std::move(iv.value());
  out.ciphertext = std::move(ciphertext.value());
  out.mac = std::move(mac.value());

  if (auto err = ParseKdf(c, limits, out)) return err;
  return out;
}

}  // namespace

base::Result<std::string> EncryptKey(const eth::PrivateKey& key, std::string_view passphrase,
                                     const ScryptParams& params) {
  if (!key.Valid()) return base::Error("cannot encrypt an invalid private key");
  // These are the limits DecryptKey applies by default, so a file written here is not refused for
  // its cost when read back.
  if (auto err = CheckScryptParams(params, KdfLimits{})) return err;
  // A new salt gives the same pass phrase a different derived key in each file. CTR must not
  // repeat a key and IV pair, or two cipher texts would reveal the XOR of their secrets.
  auto salt = RandomBytes(kSaltLen);
  if (!salt.ok()) return salt.err;
  auto iv = RandomBytes(kIvLen);
  if (!iv.ok()) return iv.err;
  auto id = NewUuid();
  if (!id.ok()) return id.err;

  auto derived = DeriveScrypt(passphrase, salt.value(), params);
  if (!derived.ok()) return derived.err;
  eth::Bytes ciphertext(kSecretLen);
  if (auto err = AesCtr(derived.value(), iv.value(), key.Secret(), ciphertext.data())) return err;
  // Taken over the cipher text, not the secret, so a reader can check it before decrypting.
  eth::Hash mac = Mac(derived.value(), ciphertext);

  boost::json::object kdfparams;
  kdfparams["dklen"] = params.dklen;
  kdfparams["n"] = params.n;
  kdfparams["p"] = params.p;
  kdfparams["r"] = params.r;
  kdfparams["salt"] = eth::HexNoPrefix(salt.value());
  boost::json::object crypto;
  crypto["cipher"] = "aes-128-ctr";
  crypto["ciphertext"] = eth::HexNoPrefix(ciphertext);
  crypto["cipherparams"] = boost::json::object{{"iv", eth::HexNoPrefix(iv.value())}};
  crypto["kdf"] = "scrypt";
  crypto["kdfparams"] = std::move(kdfparams);
  crypto["mac"] = eth::HexNoPrefix(mac);
  boost::json::object file;
  file["address"] = eth::HexNoPrefix(key.ToAddress());
  file["crypto"] = std::move(crypto);
  file["id"] = id.value();
  file["version"] = 3;
  return boost::json::serialize(file);
}

base::Result<eth::PrivateKey> DecryptKey(std::string_view json, std::string_view passphrase) {
  return DecryptKey(json, passphrase, KdfLimits{});
}

base::Result<eth::PrivateKey> DecryptKey(std::string_view json, std::string_view passphrase,
                                         const KdfLimits& limits) {
  // The file's cost parameters are held to the limits here, before the derivation spends time or
  // memory on them.
  auto sealed = ParseSealedKey(json, limits);
  if (!sealed.ok()) return sealed.err;
  const SealedKey& s = sealed.value();

  auto derived = s.kdf == Kdf::kScrypt
                     ? DeriveScrypt(passphrase, s.salt, s.scrypt)
                     : DerivePbkdf2Sha256(passphrase, s.salt, s.iterations, s.dklen);
  if (!derived.ok()) return derived.err;
  eth::Hash mac = Mac(derived.value(), s.ciphertext);
  // CTR decrypts under a wrong key without complaint and yields 32 meaningless bytes, so this is
  // where a wrong pass phrase shows. The comparison takes the same time wherever the bytes differ.
  if (!CryptoPP::VerifyBufsEqual(mac.data(), s.mac.data(), mac.size())) {
    return base::Error(std::string(kWrongPassphrase));
  }

  CryptoPP::SecByteBlock secret(kSecretLen);
  if (auto err = AesCtr(derived.value(), s.iv, s.ciphertext, secret.data())) return err;
  auto key = eth::PrivateKey::FromBytes(eth::BytesView(secret.data(), secret.size()));
  // A matching MAC says nothing about the secret's value: 32 zero bytes, for instance, are no
  // valid secp256k1 key.
  if (!key.ok()) return base::Errorf("key file holds no valid secp256k1 key: {}", key.err);
  // The MAC does not cover the IV or the address. A damaged IV passes it and decrypts to another
  // key, which this comparison catches if the file names an address.
  if (s.address && *s.address != key.value().ToAddress()) {
    return base::Errorf("key file names address {}, but its key is that of {}",
                        eth::Checksum(*s.address), eth::Checksum(key.value().ToAddress()));
  }
  return key;
}

// Needs no pass phrase, and looks at neither the version nor the crypto section, so success does
// not mean that DecryptKey will accept the file.
base::Result<eth::Address> KeyFileAddress(std::string_view json) {
  auto root = ParseObject(json);
  if (!root.ok()) return root.err;
  auto address = keyjson::Address(root.value());
  if (!address.ok()) return address.err;
  // A missing address is acceptable to DecryptKey, but here it leaves nothing to return.
  if (!address.value()) return base::Error("key file has no address");
  return *address.value();
}

}  // namespace keystore
