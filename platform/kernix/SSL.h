// TLS material of the core library: key stores and TLS contexts over
// OpenSSL.
//
// Contract the system relies on:
//  - LoadKeyStore reads a PEM private key and a PEM certificate (no chain)
//    and checks that they belong together; it throws Exception naming the
//    file and OpenSSL's reason on any failure.
//  - A Context owns one reference on its SSL_CTX; contexts are immutable
//    once made and may be shared by any number of connections and threads.
//  - CreateServerContext with clientAuth asks peers for a certificate (it
//    does not require one); the general context is for outgoing connections
//    and presents the key store's certificate when asked.
//  - OpenSSL is set up when this library is loaded, without its exit
//    handler: a thread still inside a TLS call while the process ends never
//    runs on state the library freed at exit.
#pragma once

#include "platform/kernix/Object.h"

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace Kernix::SSL {

// Sets up the TLS library (config is kept for the callers' sake).
void Init(const std::string& config = "");
// 0: peers are not verified against trusted roots (pinning or the caller
// decides); 1: they are.
void SetVerificationType(int type);
int GetVerificationType();

class KeyStore : public ObjectImpl {
public:
   KeyStore(EVP_PKEY* key, X509* cert)
      : _key(key),
        _cert(cert)
   {}
   ~KeyStore() override;
   KeyStore(const KeyStore&) = delete;
   KeyStore& operator=(const KeyStore&) = delete;
   EVP_PKEY* GetKey() const noexcept { return _key; }
   X509* GetCertificate() const noexcept { return _cert; }

private:
   EVP_PKEY* _key;
   X509* _cert;
};

Ref<KeyStore> LoadKeyStore(const std::string& keyPath, const std::string& certPath);

class Context : public ObjectImpl {
public:
   // Takes a new reference on ctx.
   explicit Context(SSL_CTX* ctx);
   ~Context() override;
   Context(const Context&) = delete;
   Context& operator=(const Context&) = delete;
   SSL_CTX* Get() const noexcept { return _ctx; }

private:
   SSL_CTX* _ctx;
};

Ref<Context> CreateServerContext(KeyStore* keys, bool clientAuth);
Ref<Context> CreateGeneralContext(KeyStore* keys);
// A client context without a certificate.
Ref<Context> CreateClientContext();

// SHA-1 of the certificate's DER form as "AA:BB:..." (upper case).
std::string GetThumbprint(X509* cert);
// Compares thumbprints ignoring case and colons.
bool ThumbprintsMatch(const std::string& a, const std::string& b);

} // namespace Kernix::SSL
