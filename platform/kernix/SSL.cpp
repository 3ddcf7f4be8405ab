/*
 * Builds OpenSSL contexts from PEM key and certificate files, and formats and compares certificate
 * thumbprints. A KeyStore owns one matching key and certificate; the context builders install them
 * through shared helpers, and OpenSSL takes its own references, so the KeyStore may go first.
 * Failures are thrown as exceptions carrying OpenSSL's or the system's reason.
 */
#include "platform/kernix/SSL.h"

#include "platform/kernix/Exception.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <memory>

namespace Kernix::SSL {

namespace {
std::atomic<int> gVerificationType{0};

// The library's own exit handler frees its global tables and locks, but a
// thread may still be inside a TLS call when the process ends (a long poll
// to a host agent, a handshake under way); it would then run on freed
// locks. The process's memory goes with it anyway, so the library is set up
// without that handler, before anything else in the process uses it.
const bool gInitialised =
   OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1 && OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Reports the oldest queued error and empties the rest of the thread's queue, so that leftovers do
// not turn up in a later message.
std::string LastError()
{
   unsigned long e = ERR_get_error();
   if (!e)
      return "unknown error";
   char buf[256];
   ERR_error_string_n(e, buf, sizeof buf);
   ERR_clear_error();
   return buf;
}

Ref<Context> Make(const SSL_METHOD* method)
{
   SSL_CTX* ctx = SSL_CTX_new(method);
   if (!ctx)
      throw Exception("Cannot create a TLS context: " + LastError());
   // SSL_CTX_new returns a count of 1 and Context raises it to 2; the free below brings it back to
   // 1, owned by the Context alone.
   Ref<Context> c(new Context(ctx));
   SSL_CTX_free(ctx); // Context holds its own reference
   return c;
}

// A null key store is allowed and leaves the context without a certificate.
void UseKeys(SSL_CTX* ctx, KeyStore* keys)
{
   if (!keys)
      return;
   if (SSL_CTX_use_certificate(ctx, keys->GetCertificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, keys->GetKey()) != 1) {
      throw Exception("Cannot use the key store in a TLS context: " + LastError());
   }
}
} // namespace

// Normally does nothing, because the library was set up when the static above was initialised;
// this retries only if that failed. The argument is ignored.
void Init(const std::string&)
{
   if (!gInitialised)
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
void SetVerificationType(int type) { gVerificationType.store(type); }
int GetVerificationType() { return gVerificationType.load(); }

KeyStore::~KeyStore()
{
   EVP_PKEY_free(_key);
   X509_free(_cert);
}

// The key and certificate are raw pointers until the KeyStore takes them over, so each failure
// after loading must free what has been read so far. Only the first certificate in the file is
// read, not a chain.
Ref<KeyStore> LoadKeyStore(const std::string& keyPath, const std::string& certPath)
{
   std::unique_ptr<FILE, int (*)(FILE*)> kf(std::fopen(keyPath.c_str(), "re"), std::fclose);
   if (!kf)
      throw SystemException(errno, "Cannot open private key " + keyPath);
   EVP_PKEY* key = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
   if (!key)
      throw Exception("Cannot read private key " + keyPath + ": " + LastError());
   std::unique_ptr<FILE, int (*)(FILE*)> cf(std::fopen(certPath.c_str(), "re"), std::fclose);
   if (!cf) {
      // Saved first, because freeing the key may overwrite errno.
      int err = errno;
      EVP_PKEY_free(key);
      throw SystemException(err, "Cannot open certificate " + certPath);
   }
   X509* cert = PEM_read_X509(cf.get(), nullptr, nullptr, nullptr);
   if (!cert) {
      EVP_PKEY_free(key);
      throw Exception("Cannot read certificate " + certPath + ": " + LastError());
   }
   if (X509_check_private_key(cert, key) != 1) {
      EVP_PKEY_free(key);
      X509_free(cert);
      throw Exception("Private key " + keyPath + " does not match certificate " + certPath);
   }
   return Ref<KeyStore>(new KeyStore(key, cert));
}

Context::Context(SSL_CTX* ctx)
   : _ctx(ctx)
{
   SSL_CTX_up_ref(ctx);
}
Context::~Context() { SSL_CTX_free(_ctx); }

Ref<Context> CreateServerContext(KeyStore* keys, bool clientAuth)
{
   Ref<Context> c = Make(TLS_server_method());
   UseKeys(c->Get(), keys);
   if (clientAuth)
      SSL_CTX_set_verify(c->Get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
   return c;
}

Ref<Context> CreateGeneralContext(KeyStore* keys)
{
   Ref<Context> c = Make(TLS_method());
   UseKeys(c->Get(), keys);
   SSL_CTX_set_default_verify_paths(c->Get());
   return c;
}

Ref<Context> CreateClientContext()
{
   Ref<Context> c = Make(TLS_client_method());
   SSL_CTX_set_default_verify_paths(c->Get());
   return c;
}

// Gives the SHA-1 digest as upper-case hex pairs joined by colons: bytes 0x0A and 0xFF become
// "0A:FF". A null certificate or a failed digest gives an empty string.
std::string GetThumbprint(X509* cert)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   if (!cert || X509_digest(cert, EVP_sha1(), md, &n) != 1)
      return "";
   std::string out;
   // Room for a colon, two digits and the terminating null.
   char b[4];
   for (unsigned i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, i ? ":%02X" : "%02X", md[i]);
      out += b;
   }
   return out;
}

// Ignores case and colons, so "ab:cd" matches "ABCD". Two empty thumbprints do not match, which
// keeps the empty result for a null certificate from equalling a blank setting.
bool ThumbprintsMatch(const std::string& a, const std::string& b)
{
   auto norm = [](const std::string& s) {
      std::string o;
      for (char c : s) {
         // The cast matters because toupper is undefined for negative char values.
         if (c != ':')
            o += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return o;
   };
   std::string na = norm(a), nb = norm(b);
   return !na.empty() && na == nb;
}

} // namespace Kernix::SSL
