/*
 * Builds the host's three TLS contexts from one certificate and key, and hands out shared
 * references to them. The getters go through GetBuilt, which takes the cache lock, has BuildLocked
 * fill an empty cache and copies out the wanted context. Functions ending in Locked expect the
 * caller to hold sslLock. Changing the paths or resetting drops all three contexts, and the next
 * getter builds them again. The PEM helpers at the end check certificates and keys supplied as
 * text.
 */
#include "server/core/TavSSL.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <sstream>

#include "platform/kernix/App.h"
#include "platform/kernix/Config.h"
#include "platform/kernix/Logger.h"
#include "shared/HostLayout.h"
#include "shared/RankLockableObjectImpl.h"
#include "shared/TavLogger.h"

namespace TavServer::TavSSL {

namespace {

// Replaced on each build, so that what was built together can be told apart
// from what a later build made.
class TavSSLMarker : public Kernix::ObjectImpl {};

// The three contexts are set together and dropped together, so one of them being set stands for
// all. Everything here except sslLock itself is read and written under sslLock. An empty path
// means the default file in the configuration folder.
struct Cache {
   Kernix::Ref<RankLockableObjectImpl> sslLock;
   std::string certPath;
   std::string keyPath;
   Kernix::Ref<TavSSLMarker> marker;
   Kernix::Ref<Kernix::SSL::Context> serverContext;
   Kernix::Ref<Kernix::SSL::Context> generalContext;
   std::shared_ptr<boost::asio::ssl::context> tlsContext;
};

Cache& TheCache()
{
   // A function-local static is initialised once even when several threads arrive together, so the
   // lock exists before anyone can use it.
   static Cache* cache = [] {
      auto* c = new Cache; // kept for the process: contexts may be used at exit
      c->sslLock = Kernix::Ref<RankLockableObjectImpl>(new RankLockableObjectImpl(LockRank::LEAF));
      return c;
   }();
   return *cache;
}

using Guard = Kernix::System::ScopedLock<RankLockableObjectImpl>;

bool FileExists(const std::string& path)
{
   struct stat st;
   // Tells only whether stat succeeds. Whether the file can be read and parsed shows later, when
   // it is loaded.
   return ::stat(path.c_str(), &st) == 0;
}

std::string Lower(std::string s)
{
   // The lambda takes unsigned char because tolower is undefined for negative values, which a
   // plain char above 127 can have.
   std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
   return s;
}

// EffectiveServerParam starts with all these versions disabled and clears the bit of each one that
// is named.
constexpr uint64_t kAllProtocolBits =
   SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

uint64_t ProtocolBit(const std::string& name)
{
   std::string n = Lower(name);
   if (n == "ssl3")
      return SSL_OP_NO_SSLv3;
   if (n == "tls1.0")
      return SSL_OP_NO_TLSv1;
   if (n == "tls1.1")
      return SSL_OP_NO_TLSv1_1;
   if (n == "tls1.2")
      return SSL_OP_NO_TLSv1_2;
   if (n == "tls1.3")
      return SSL_OP_NO_TLSv1_3;
   // An unknown name gives no bit, so clearing it changes nothing and the word is ignored.
   return 0;
}

std::string CertPathLocked(const Cache& c)
{
   return c.certPath.empty() ? TavShared::HostLayout::ConfigDir() + "/ssl/kqe.crt" : c.certPath;
}
std::string KeyPathLocked(const Cache& c)
{
   return c.keyPath.empty() ? TavShared::HostLayout::ConfigDir() + "/ssl/kqe.key" : c.keyPath;
}

// Releases only the cache's own references; callers that already hold a context keep it. The
// identity paths stay as they are.
void DropLocked(Cache& c)
{
   c.serverContext = nullptr;
   c.generalContext = nullptr;
   c.tlsContext.reset();
}

// Errors of the TLS library while the files go into the asio context: the
// platform accepted the same files, but a context without its identity would
// fail every handshake, so it is not cached.
TavError TlsLoadError(const char* what, const std::string& path)
{
   TavError err = TavError::NewErrno(EINVAL);
   // Despite its name, path can also be a suite, curve or cipher list, whichever value the library
   // refused. LastTlsErrorText empties the error queue, so it can be asked only once per failure.
   err.Comment("%1 '%2': %3", what, path, LastTlsErrorText());
   return err;
}

TavError BuildTlsContextLocked(const std::string& certPath, const std::string& keyPath,
                               std::shared_ptr<boost::asio::ssl::context>& out)
{
   Zetls_ServerParam defaults;
   Zetls_DefaultServerParam(&defaults);
   Kernix::Ref<Kernix::Service::Config> settings;
   // Without an initialised application or a configuration, settings stays null and the platform's
   // defaults apply unchanged.
   if (Kernix::Service::IsAppInitialized() && Kernix::Service::GetApp()->GetConfig()) {
      settings = Kernix::Service::GetApp()->GetConfig()->GetChild("kernix/ssl");
   }
   Zetls_ServerParam param = EffectiveServerParam(defaults, settings.get());

   // LastTlsErrorText reports the oldest queued error, so leftovers from earlier work on this
   // thread would otherwise be blamed for a failure here.
   ERR_clear_error();
   SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
   if (!raw) {
      TavError err = TavError::NewErrno(ENOMEM);
      err.Comment("Cannot create a TLS context: %1", LastTlsErrorText());
      return err;
   }
   // From here on every early return frees the SSL_CTX through ctx; freeing raw as well would be a
   // double free.
   auto ctx = std::make_shared<boost::asio::ssl::context>(raw); // owns raw from here
   // OpenSSL sets some options on a new context by itself. Clearing them all first makes the
   // result exactly param.options plus the compression bit.
   SSL_CTX_clear_options(raw, ~static_cast<uint64_t>(0));
   SSL_CTX_set_options(raw, param.options | SSL_OP_NO_COMPRESSION);
   if (SSL_CTX_set_ciphersuites(raw, param.tls13Suites.c_str()) != 1) {
      return TlsLoadError("Cannot set the TLS 1.3 suites", param.tls13Suites);
   }
   // An empty curves or cipher list is skipped, which leaves OpenSSL's own default in force. The
   // TLS 1.3 suites have a separate call because SSL_CTX_set_cipher_list does not affect them.
   if (!param.curvesList.empty() && SSL_CTX_set1_groups_list(raw, param.curvesList.c_str()) != 1) {
      return TlsLoadError("Cannot set the curves list", param.curvesList);
   }
   if (!param.cipherList.empty() && SSL_CTX_set_cipher_list(raw, param.cipherList.c_str()) != 1) {
      return TlsLoadError("Cannot set the cipher list", param.cipherList);
   }
   SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
   // With quiet shutdown, closing a connection sends no close_notify message to the peer.
   SSL_CTX_set_quiet_shutdown(raw, 1);
   if (SSL_CTX_use_certificate_file(raw, certPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      return TlsLoadError("Cannot load the host certificate", certPath);
   }
   if (SSL_CTX_use_PrivateKey_file(raw, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
      return TlsLoadError("Cannot load the host key", keyPath);
   }
   if (SSL_CTX_check_private_key(raw) != 1) {
      return TlsLoadError("The host key does not belong to the certificate", keyPath);
   }
   SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
   // Assigned only at the very end, so a failed build leaves out untouched.
   out = std::move(ctx);
   return TavError::NONE;
}

// Under sslLock: fills the cache, or leaves it empty and fails.
TavError BuildLocked(Cache& c)
{
   const std::string certPath = CertPathLocked(c);
   const std::string keyPath = KeyPathLocked(c);
   // The key is checked first, so when both files are missing the error names the key.
   if (!FileExists(keyPath)) {
      Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_ERROR,
                           "private key file %1 does not exists", keyPath);
      TavError err = TavError::NewErrno(ENOENT);
      err.Comment("Missing %1", keyPath);
      return err;
   }
   if (!FileExists(certPath)) {
      Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_INFO, "cert key file %1 does not exists",
                           certPath);
      TavError err = TavError::NewErrno(ENOENT);
      err.Comment("Missing %1", certPath);
      return err;
   }
   c.marker = Kernix::Ref<TavSSLMarker>(new TavSSLMarker);
   Kernix::Ref<Kernix::SSL::Context> server;
   Kernix::Ref<Kernix::SSL::Context> general;
   // The platform library reports failure by exception; it is turned into a TavError here so that
   // callers have one way to handle errors.
   try {
      Kernix::SSL::Init("");
      Kernix::Ref<Kernix::SSL::KeyStore> keys = Kernix::SSL::LoadKeyStore(keyPath, certPath);
      server = Kernix::SSL::CreateServerContext(keys.get(), true);
      general = Kernix::SSL::CreateGeneralContext(keys.get());
   } catch (const Kernix::Exception& e) {
      TavError err = TavError::New(e);
      err.Comment("Could not bind to SSL context.");
      return err;
   }
   std::shared_ptr<boost::asio::ssl::context> tls;
   // A TavError tests true when it holds an error, so this branch is the failure path.
   if (TavError err = BuildTlsContextLocked(certPath, keyPath, tls)) {
      err.Comment("While building the data-path TLS context");
      return err;
   }
   // The contexts are stored only after all three exist. Storing the server context earlier would
   // make GetServerContextLocked take a half-filled cache for a complete one.
   c.serverContext = server;
   c.generalContext = general;
   c.tlsContext = std::move(tls);
   return TavError::NONE;
}

TavError GetServerContextLocked(Cache& c)
{
   // Testing the server context is enough, as the three are stored and dropped as one.
   if (c.serverContext) {
      Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                           "Re-using existing SSL server context");
      return TavError::NONE;
   }
   Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_INFO, "Creating new SSL server context");
   return BuildLocked(c);
}

} // namespace

void Init()
{
   static std::once_flag once;
   std::call_once(once, [] {
      Kernix::SSL::Init("");
      Kernix::SSL::SetVerificationType(0);
      TheCache();
   });
}

std::string CertificatePath()
{
   Cache& c = TheCache();
   Guard g(*c.sslLock);
   return CertPathLocked(c);
}

std::string KeyPath()
{
   Cache& c = TheCache();
   Guard g(*c.sslLock);
   return KeyPathLocked(c);
}

void SetIdentityPaths(const std::string& certPath, const std::string& keyPath)
{
   // Empty arguments bring back the default files. The paths change and the contexts are dropped
   // under one lock, so no getter can return a context of the old files once the new paths are
   // set.
   Cache& c = TheCache();
   Guard g(*c.sslLock);
   c.certPath = certPath;
   c.keyPath = keyPath;
   DropLocked(c);
}

namespace {
// One of the contexts built together, building them first when needed.
template <class T>
TavError GetBuilt(T Cache::*field, T& out)
{
   // Called before the lock is taken; after the first time it costs only the once_flag check.
   Init();
   Cache& c = TheCache();
   Guard g(*c.sslLock);
   if (TavError err = GetServerContextLocked(c))
      return err;
   // Copied while the lock is held, so the caller has its own reference before another thread can
   // drop the cache. The member pointer picks the context: &Cache::tlsContext, for instance,
   // copies the asio one.
   out = c.*field;
   return TavError::NONE;
}
} // namespace

TavError GetServerContext(Kernix::Ref<Kernix::SSL::Context>& out) { return GetBuilt(&Cache::serverContext, out); }

TavError GetGeneralContext(Kernix::Ref<Kernix::SSL::Context>& out) { return GetBuilt(&Cache::generalContext, out); }

TavError GetTlsContext(std::shared_ptr<boost::asio::ssl::context>& out) { return GetBuilt(&Cache::tlsContext, out); }

void ResetServerContext()
{
   Cache& c = TheCache();
   Guard g(*c.sslLock);
   Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_INFO, "Resetting cached SSL context.");
   DropLocked(c);
}

Zetls_ServerParam EffectiveServerParam(const Zetls_ServerParam& defaults, const Kernix::Service::Config* settings)
{
   Zetls_ServerParam p = defaults;
   std::string sslOptions;
   bool haveSslOptions = false;
   // Settings count only when the defaults are marked configurable; a null settings is allowed.
   if (p.configurable && settings) {
      settings->GetString("protocols", p.protocols);
      settings->GetString("cipherList", p.cipherList);
      settings->GetString("curvesList", p.curvesList);
      haveSslOptions = settings->GetString("sslOptions", sslOptions);
   }
   // All versions start disabled. With protocols "tls1.2,TLS1.3" the loop clears the bits of those
   // two, and SSL 3, TLS 1.0 and TLS 1.1 stay off. An empty list leaves every version disabled.
   uint64_t options = p.options | kAllProtocolBits;
   std::string names = p.protocols;
   std::replace(names.begin(), names.end(), ',', ' ');
   std::istringstream words(names);
   std::string word;
   while (words >> word)
      options &= ~ProtocolBit(word);
   if (haveSslOptions) {
      try {
         size_t used = 0;
         // Base 0 lets the prefix decide: "16" and "0x10" both give 16, and a leading 0 means
         // octal. Text that does not start with a number, or a value out of range, throws and ends
         // in the catch below.
         uint64_t value = std::stoull(sslOptions, &used, 0);
         // stoull stops at the first character it cannot use: "12ab" gives 12 with used at 2, not
         // 4, so it is rejected whole.
         if (used == sslOptions.size()) {
            // Replaces the entire word, including the protocol bits worked out above, so
            // "protocols" then has no effect.
            options = value;
         } else {
            Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_ERROR,
                                 "Ignoring sslOptions '%1': not a number", sslOptions);
         }
      } catch (const std::exception&) {
         Kernix::Service::Log(TavLogger::SSLLog(), Kernix::Service::Logger::LEVEL_ERROR,
                              "Ignoring sslOptions '%1': not a number", sslOptions);
      }
   }
   p.options = options;
   return p;
}

std::string LastTlsErrorText()
{
   // Takes the oldest error, then discards the rest so that they do not show up in a later
   // message. An empty queue gives an empty text.
   unsigned long e = ERR_get_error();
   ERR_clear_error();
   if (e == 0)
      return "";
   char buf[256];
   ERR_error_string_n(e, buf, sizeof(buf));
   return buf;
}

TavError ComparePemCertificate(const std::string& pem, X509* cert)
{
   ERR_clear_error();
   // The BIO reads straight from pem without copying it, so pem must stay unchanged until
   // BIO_free.
   BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
   X509* parsed = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
   // BIO_free, like X509_free and EVP_PKEY_free below, accepts null, so the failure paths need no
   // checks of their own.
   BIO_free(bio);
   TavError err;
   if (!parsed) {
      err = TavError::NewErrno(EINVAL);
      err.Comment("Failed to parse PEM certificate: %1", LastTlsErrorText());
   } else if (!cert || X509_cmp(parsed, cert) != 0) {
      err = TavError::NewErrno(EINVAL);
      err.Comment("The certificates don't match.");
   }
   X509_free(parsed);
   return err;
}

TavError CompareHostCertificate(const std::string& pem)
{
   std::shared_ptr<boost::asio::ssl::context> ctx;
   // May build the contexts, so a missing or refused identity file is reported here too. The
   // comparison is with the cached certificate: a file replaced on disk counts only after
   // ResetServerContext.
   if (TavError err = GetTlsContext(ctx))
      return err;
   // A borrowed pointer that must not be freed; ctx keeps the certificate alive until the
   // comparison is done, even if the cache is dropped meanwhile.
   X509* cert = SSL_CTX_get0_certificate(ctx->native_handle());
   if (!cert) {
      TavError err = TavError::NewErrno(ENOENT);
      err.Comment("SSL Context had no certificate.");
      return err;
   }
   return ComparePemCertificate(pem, cert);
}

TavError ParsePemRsaPublicKey(const std::string& pem)
{
   ERR_clear_error();
   BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
   // Reads the generic "BEGIN PUBLIC KEY" form, which can hold any key type. That is why the type
   // is checked separately: an elliptic-curve key parses here and is refused below.
   EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
   BIO_free(bio);
   TavError err;
   if (!key) {
      err = TavError::NewErrno(EINVAL);
      err.Comment("Failed to parse PEM public key: %1", LastTlsErrorText());
   } else if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
      err = TavError::NewErrno(EINVAL);
      err.Comment("Public key is of type '%1' instead of '%2 (RSA)", EVP_PKEY_base_id(key), EVP_PKEY_RSA);
   }
   EVP_PKEY_free(key);
   return err;
}

} // namespace TavServer::TavSSL
