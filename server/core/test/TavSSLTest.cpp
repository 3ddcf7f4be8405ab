#include "server/core/TavSSL.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/kernix/App.h"
#include "platform/kernix/Config.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"
#include "tests/support/DataPathTestSupport.h"
#include "tests/support/TavTestSupport.h"

using namespace TavServer;
using namespace DataPathTest;

namespace {

std::string ReadText(const std::string& path)
{
   std::ifstream in(path);
   std::stringstream s;
   s << in.rdbuf();
   return s.str();
}

// Collects the lines written to the SSL channel.
class SslLines {
public:
   SslLines()
   {
      TavLogger::SSLLog()->SetLevel(Kernix::Service::Logger::LEVEL_TRIVIA);
      _sink = Kernix::Service::LogManager::sInstance->AddSink([this](const Kernix::Service::LogRecord& r) {
         if (r.logger != TavLogger::SSLLog())
            return;
         std::lock_guard<std::mutex> g(_lock);
         _lines.emplace_back(r.text);
      });
   }
   ~SslLines() { Kernix::Service::LogManager::sInstance->RemoveSink(_sink); }
   size_t Count(const std::string& text)
   {
      std::lock_guard<std::mutex> g(_lock);
      size_t n = 0;
      for (auto& l : _lines)
         n += l == text;
      return n;
   }

private:
   int _sink;
   std::mutex _lock;
   std::vector<std::string> _lines;
};

class HostIdentity : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(MakeCertificate(_dir.Path()));
      TavSSL::SetIdentityPaths(Cert(), Key());
   }
   void TearDown() override
   {
      TavSSL::SetIdentityPaths("", "");
      if (Kernix::Service::IsAppInitialized())
         Kernix::Service::ShutdownApp();
   }
   std::string Cert() const { return _dir.Path() + "/kqe.crt"; }
   std::string Key() const { return _dir.Path() + "/kqe.key"; }

   TempDir _dir;
};

TEST_F(HostIdentity, BuiltOnceReusedAndRebuiltAfterAReset)
{
   SslLines log;
   Kernix::Ref<Kernix::SSL::Context> server1, server2, general;
   std::shared_ptr<boost::asio::ssl::context> tls;
   ASSERT_OK(TavSSL::GetServerContext(server1));
   ASSERT_OK(TavSSL::GetServerContext(server2));
   ASSERT_OK(TavSSL::GetGeneralContext(general));
   ASSERT_OK(TavSSL::GetTlsContext(tls));
   EXPECT_EQ(server1.get(), server2.get());
   EXPECT_TRUE(general && tls);
   EXPECT_EQ(log.Count("Creating new SSL server context"), 1u);
   EXPECT_EQ(log.Count("Re-using existing SSL server context"), 3u);
   const std::string first = ReadText(Cert());
   EXPECT_OK(TavSSL::CompareHostCertificate(first));

   // A new identity on disk is seen only after the reset.
   ASSERT_TRUE(MakeCertificate(_dir.Path()));
   const std::string second = ReadText(Cert());
   EXPECT_OK(TavSSL::CompareHostCertificate(first));
   TavSSL::ResetServerContext();
   EXPECT_EQ(log.Count("Resetting cached SSL context."), 1u);
   EXPECT_OK(TavSSL::CompareHostCertificate(second));
   TavError err = TavSSL::CompareHostCertificate(first);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("The certificates don't match."), std::string::npos) << err.Summarize();
   Kernix::Ref<Kernix::SSL::Context> server3;
   ASSERT_OK(TavSSL::GetServerContext(server3));
   EXPECT_NE(server3.get(), server1.get());
   EXPECT_EQ(log.Count("Creating new SSL server context"), 2u);
}

TEST_F(HostIdentity, BadFilesFailEveryTimeAndCacheNothing)
{
   SslLines log;
   const std::string cert = ReadText(Cert()), key = ReadText(Key());
   struct Case {
      const char* what;
      std::string certText; // "-" : no file
      std::string keyText;
      std::string expected;
   };
   const Case cases[] = {
      {"missing key", cert, "-", "Missing " + Key()},
      {"missing certificate", "-", key, "Missing " + Cert()},
      {"unreadable key", cert, "not a key", "Could not bind to SSL context."},
      {"unreadable certificate", "garbage", key, "Could not bind to SSL context."},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      unlink(Cert().c_str());
      unlink(Key().c_str());
      if (c.certText != "-")
         std::ofstream(Cert()) << c.certText;
      if (c.keyText != "-")
         std::ofstream(Key()) << c.keyText;
      TavSSL::ResetServerContext();
      for (int i = 0; i < 2; ++i) {
         std::shared_ptr<boost::asio::ssl::context> tls;
         TavError err = TavSSL::GetTlsContext(tls);
         ASSERT_ERR(err);
         EXPECT_FALSE(tls);
         EXPECT_NE(err.Summarize().find(c.expected), std::string::npos) << err.Summarize();
      }
   }
   EXPECT_EQ(log.Count("private key file " + Key() + " does not exists"), 2u);
   EXPECT_EQ(log.Count("cert key file " + Cert() + " does not exists"), 2u);
   EXPECT_EQ(log.Count("Re-using existing SSL server context"), 0u);
   // Good files are picked up by the next call, without a reset.
   std::ofstream(Cert()) << cert;
   std::ofstream(Key()) << key;
   std::shared_ptr<boost::asio::ssl::context> tls;
   EXPECT_OK(TavSSL::GetTlsContext(tls));
   EXPECT_TRUE(tls);
}

TEST(TavSSLSettings, ProtocolsCiphersAndOptionsWord)
{
   Zetls_ServerParam defaults;
   Zetls_DefaultServerParam(&defaults);
   const uint64_t all = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;
   struct Case {
      const char* protocols; // null: not set
      uint64_t disabled;
   };
   const Case cases[] = {
      {nullptr, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      {"tls1.2, tls1.3", SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1},
      {"TLS1.2", all & ~static_cast<uint64_t>(SSL_OP_NO_TLSv1_2)},
      {"tls1.0 tls1.1,tls1.3", SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_2},
      {"tls2.0 sslv2", all},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.protocols ? c.protocols : "(default)");
      auto settings = Kernix::Service::CreateMemoryConfig();
      if (c.protocols)
         settings->SetString("protocols", c.protocols);
      Zetls_ServerParam p = TavSSL::EffectiveServerParam(defaults, settings.get());
      EXPECT_EQ(p.options & all, c.disabled);
      EXPECT_EQ(p.options & ~all, defaults.options);
   }
   auto settings = Kernix::Service::CreateMemoryConfig();
   settings->SetString("protocols", "tls1.3");
   settings->SetString("cipherList", "AES128-SHA");
   settings->SetString("curvesList", "prime256v1");
   settings->SetString("sslOptions", "0x4");
   Zetls_ServerParam p = TavSSL::EffectiveServerParam(defaults, settings.get());
   EXPECT_EQ(p.options, 0x4u); // replaces the word made from the protocols
   EXPECT_EQ(p.cipherList, "AES128-SHA");
   EXPECT_EQ(p.curvesList, "prime256v1");
   EXPECT_EQ(p.tls13Suites, defaults.tls13Suites);
   // Defaults that are not configurable ignore the settings.
   Zetls_ServerParam fixed = defaults;
   fixed.configurable = false;
   Zetls_ServerParam q = TavSSL::EffectiveServerParam(fixed, settings.get());
   EXPECT_EQ(q.cipherList, defaults.cipherList);
   EXPECT_EQ(q.options & all, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
}

// One handshake between the data-path context and a client limited to
// maxVersion, over a socket pair; true when it succeeds.
bool Handshake(SSL_CTX* server, int maxVersion)
{
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      return false;
   SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
   SSL_CTX_set_max_proto_version(cctx, maxVersion);
   SSL* c = SSL_new(cctx);
   SSL* s = SSL_new(server);
   SSL_set_fd(c, fds[0]);
   SSL_set_fd(s, fds[1]);
   int serverResult = 0;
   std::thread t([&] {
      serverResult = SSL_accept(s);
      if (serverResult != 1)
         shutdown(fds[1], SHUT_RDWR);
   });
   int clientResult = SSL_connect(c);
   if (clientResult != 1)
      shutdown(fds[0], SHUT_RDWR);
   t.join();
   SSL_free(c);
   SSL_free(s);
   SSL_CTX_free(cctx);
   close(fds[0]);
   close(fds[1]);
   return clientResult == 1 && serverResult == 1;
}

TEST_F(HostIdentity, ProtocolSettingOfTheApplicationLimitsTheDataPathContext)
{
   Kernix::Service::InitApp(nullptr);
   Kernix::Service::GetApp()->GetConfig()->SetString("kernix/ssl/protocols", "tls1.3");
   TavSSL::ResetServerContext();
   std::shared_ptr<boost::asio::ssl::context> tls;
   ASSERT_OK(TavSSL::GetTlsContext(tls));
   EXPECT_TRUE(Handshake(tls->native_handle(), TLS1_3_VERSION));
   EXPECT_FALSE(Handshake(tls->native_handle(), TLS1_2_VERSION));
   EXPECT_EQ(SSL_CTX_get_options(tls->native_handle()) & SSL_OP_NO_COMPRESSION,
             static_cast<uint64_t>(SSL_OP_NO_COMPRESSION));
   // Without the setting, TLS 1.2 is served again after a reset.
   Kernix::Service::GetApp()->GetConfig()->Remove("kernix/ssl/protocols");
   TavSSL::ResetServerContext();
   ASSERT_OK(TavSSL::GetTlsContext(tls));
   EXPECT_TRUE(Handshake(tls->native_handle(), TLS1_2_VERSION));
   // A cipher list the TLS library refuses fails the build (the platform
   // contexts alone are not cached), and fixing it needs no reset.
   Kernix::Service::GetApp()->GetConfig()->SetString("kernix/ssl/cipherList", "NO-SUCH-CIPHER");
   TavSSL::ResetServerContext();
   tls.reset();
   Kernix::Ref<Kernix::SSL::Context> server;
   TavError err = TavSSL::GetTlsContext(tls);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Cannot set the cipher list 'NO-SUCH-CIPHER'"), std::string::npos) << err.Summarize();
   EXPECT_ERR(TavSSL::GetServerContext(server));
   EXPECT_FALSE(server);
   Kernix::Service::GetApp()->GetConfig()->Remove("kernix/ssl/cipherList");
   EXPECT_OK(TavSSL::GetTlsContext(tls));
}

std::string PublicKeyPem(EVP_PKEY* key)
{
   BIO* bio = BIO_new(BIO_s_mem());
   PEM_write_bio_PUBKEY(bio, key);
   char* data = nullptr;
   long n = BIO_get_mem_data(bio, &data);
   std::string pem(data, static_cast<size_t>(n));
   BIO_free(bio);
   EVP_PKEY_free(key);
   return pem;
}

TEST(TavSSLPem, RsaPublicKeysAndCertificateComparison)
{
   EXPECT_OK(TavSSL::ParsePemRsaPublicKey(PublicKeyPem(EVP_RSA_gen(2048))));
   TavError ec = TavSSL::ParsePemRsaPublicKey(PublicKeyPem(EVP_EC_gen("P-256")));
   ASSERT_ERR(ec);
   EXPECT_NE(ec.Summarize().find("Public key is of type '408' instead of '6 (RSA)"), std::string::npos)
      << ec.Summarize();
   TavError garbage = TavSSL::ParsePemRsaPublicKey("-----BEGIN PUBLIC KEY-----\nnope\n-----END PUBLIC KEY-----\n");
   ASSERT_ERR(garbage);
   EXPECT_NE(garbage.Summarize().find("Failed to parse PEM public key: "), std::string::npos) << garbage.Summarize();

   TempDir dir;
   ASSERT_TRUE(MakeCertificate(dir.Path(), "a"));
   const std::string pem = ReadText(dir.Path() + "/a.crt");
   BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
   X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
   BIO_free(bio);
   ASSERT_TRUE(cert);
   EXPECT_OK(TavSSL::ComparePemCertificate(pem, cert));
   TavError bad = TavSSL::ComparePemCertificate("not a certificate", cert);
   ASSERT_ERR(bad);
   EXPECT_NE(bad.Summarize().find("Failed to parse PEM certificate: "), std::string::npos) << bad.Summarize();
   ASSERT_TRUE(MakeCertificate(dir.Path(), "b"));
   TavError other = TavSSL::ComparePemCertificate(ReadText(dir.Path() + "/b.crt"), cert);
   ASSERT_ERR(other);
   EXPECT_NE(other.Summarize().find("The certificates don't match."), std::string::npos);
   X509_free(cert);
   char thumb[192];
   EXPECT_EQ(Zetls_CertThumbprintByName(nullptr, "sha1", thumb, sizeof thumb), -1);
   EXPECT_STREQ(thumb, "");
}

} // namespace
