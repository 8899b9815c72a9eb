// A self-signed certificate for the name "localhost", made once per process.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "rpc/testing/fake_server.h"
#include "rpc/testing/fake_server_impl.h"

namespace rpc::testing {
namespace {

// Generates a P-256 key with a self-signed certificate and hands both out as PEM text. TheCert
// runs Make on first use and keeps the result, so the server TLS contexts and the trust file
// written by TrustFakeCertificate share one certificate; with separate ones a verifying client
// would refuse the server.
struct KeyAndCert {
  std::string keyPem;
  std::string certPem;
};

// Copies the bytes out, because `data` points into memory that the BIO frees.
std::string PemOf(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("X509V3_EXT_conf_nid failed");
  // Adds a copy at the end of the list (-1), so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyAndCert Make() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates a clock that runs a little behind, until seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert, NID_ext_key_usage, "serverAuth");
  // Only a DNS name is listed, so a client that checks the peer's name accepts "localhost" but not
  // 127.0.0.1.
  AddExtension(cert, NID_subject_alt_name, "DNS:localhost");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("X509_sign failed");

  KeyAndCert out;
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = PemOf(kb);
  BIO_free(kb);
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.certPem = PemOf(cb);
  BIO_free(cb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const KeyAndCert& TheCert() {
  static const KeyAndCert kc = Make();
  return kc;
}

}  // namespace

TrustFakeCertificate::TrustFakeCertificate() {
  char path[] = "/tmp/quenvar-rpc-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // mkstemp has replaced the X's in `path` by now, so this is the real file name.
  path_ = path;
  const std::string& pem = FakeServer::CertificatePem();
  bool ok = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path);  // no destructor runs for a constructor that throws
    throw std::runtime_error("cannot write the test certificate");
  }
  setenv("SSL_CERT_FILE", path_.c_str(), 1);
}

TrustFakeCertificate::~TrustFakeCertificate() {
  unsetenv("SSL_CERT_FILE");
  ::unlink(path_.c_str());
}

const std::string& FakeServer::CertificatePem() {
  return TheCert().certPem;
}

std::unique_ptr<boost::asio::ssl::context> NewServerTlsContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  const KeyAndCert& kc = TheCert();
  ctx->use_certificate_chain(boost::asio::buffer(kc.certPem));
  ctx->use_private_key(boost::asio::buffer(kc.keyPem), ssl::context::pem);
  return ctx;
}

}  // namespace rpc::testing
