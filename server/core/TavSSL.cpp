#include "server/core/TavSSL.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "shared/TavLogger.h"

namespace TavServer::TavSSL {

namespace {
std::mutex g_lock;
std::string g_certPath;
std::string g_keyPath;
std::shared_ptr<boost::asio::ssl::context> g_tlsContext;

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

X509* PemToX509(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}
}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

std::string CertificatePath() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_certPath.empty() ? HostLayout::ConfigDir() + "/ssl/kqe.crt" : g_certPath;
}

std::string KeyPath() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_keyPath.empty() ? HostLayout::ConfigDir() + "/ssl/kqe.key" : g_keyPath;
}

void SetIdentityPaths(const std::string& certPath, const std::string& keyPath) {
  std::lock_guard<std::mutex> g(g_lock);
  g_certPath = certPath;
  g_keyPath = keyPath;
  g_tlsContext.reset();
}

std::string LastTlsErrorText() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

TavError GetTlsContext(std::shared_ptr<boost::asio::ssl::context>& out) {
  Init();
  std::string cert = CertificatePath();
  std::string key = KeyPath();
  std::lock_guard<std::mutex> g(g_lock);
  if (g_tlsContext) {
    out = g_tlsContext;
    return TavError::NONE;
  }
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(raw, cert.c_str()) != 1) {
    TavError err = TavError::NewErrno(ENOENT);
    err.Comment("Cannot load the host certificate '%1': %2", cert, LastTlsErrorText());
    return err;
  }
  if (SSL_CTX_use_PrivateKey_file(raw, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    TavError err = TavError::NewErrno(ENOENT);
    err.Comment("Cannot load the host key '%1': %2", key, LastTlsErrorText());
    return err;
  }
  if (SSL_CTX_check_private_key(raw) != 1) {
    TavError err = TavError::NewErrno(EINVAL);
    err.Comment("The host key '%1' does not belong to the certificate '%2': %3", key, cert, LastTlsErrorText());
    return err;
  }
  g_tlsContext = ctx;
  out = ctx;
  return TavError::NONE;
}

void ResetServerContext() {
  std::lock_guard<std::mutex> g(g_lock);
  g_tlsContext.reset();
}

TavError ComparePemCertificate(const std::string& a, const std::string& b) {
  X509* x = PemToX509(a);
  X509* y = PemToX509(b);
  TavError err;
  if (!x || !y) {
    err = TavError::NewErrno(EINVAL);
    err.Comment("Cannot parse certificate: %1", LastTlsErrorText());
  } else if (X509_cmp(x, y) != 0) {
    err = TavError::NewErrno(EINVAL);
    err.Comment("Certificates do not match.");
  }
  X509_free(x);
  X509_free(y);
  return err;
}

TavError CompareHostCertificate(const std::string& pem) {
  std::string host;
  std::string path = CertificatePath();
  if (!ReadFile(path, host)) {
    TavError err = TavError::NewErrno(ENOENT);
    err.Comment("Cannot read the host certificate '%1'", path);
    return err;
  }
  return ComparePemCertificate(pem, host);
}

TavError ParsePemRsaPublicKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  TavError err;
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    err = TavError::NewErrno(EINVAL);
    err.Comment("Not a PEM RSA public key: %1", LastTlsErrorText());
  }
  EVP_PKEY_free(key);
  return err;
}

}  // namespace TavServer::TavSSL
