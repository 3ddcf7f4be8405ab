#include "tools/host-root/HostRoot.h"

#include "tests/support/TempDir.h"
#include "tests/support/SysCallCheck.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string Read(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

mode_t Mode(const std::string& path)
{
   struct stat st {};
   return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// The certificate and the key are a pair the TLS library accepts.
bool IdentityMatches(const std::string& certPath, const std::string& keyPath)
{
   FILE* c = std::fopen(certPath.c_str(), "r");
   FILE* k = std::fopen(keyPath.c_str(), "r");
   X509* cert = c != nullptr ? PEM_read_X509(c, nullptr, nullptr, nullptr) : nullptr;
   EVP_PKEY* key = k != nullptr ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
   bool ok = cert != nullptr && key != nullptr && X509_check_private_key(cert, key) == 1;
   X509_free(cert);
   EVP_PKEY_free(key);
   if (c != nullptr) {
      std::fclose(c);
   }
   if (k != nullptr) {
      std::fclose(k);
   }
   return ok;
}

TEST(HostRoot, LaysOutAHostAndKeepsItsIdentityAndConfigurationWhenRunAgain)
{
   TavTest::TempDir dir("tav-hostroot");
   const std::string root = dir.Join("host");
   ASSERT_EQ(TavTools::HostRoot::Make(root), "");
   for (const std::string& folder : TavTools::HostRoot::Folders()) {
      EXPECT_TRUE(std::filesystem::is_directory(root + folder)) << folder;
   }
   const std::string plugin = root + "/usr/lib/korvan/plugins/libdfilt-disk-korvanzcrypt.so";
   // The plug-in loader refuses files others may write.
   EXPECT_EQ(Mode(plugin), S_IFREG | 0755u);
   const std::string cert = root + "/etc/korvan/ssl/kqe.crt";
   const std::string key = root + "/etc/korvan/ssl/kqe.key";
   EXPECT_EQ(Mode(key), S_IFREG | 0600u);
   EXPECT_TRUE(IdentityMatches(cert, key));
   // The statistics providers' configurations name their pipes in the folder.
   for (const std::string& name : TavTools::HostRoot::StatsProviderConfigs()) {
      const std::string conf = Read(root + "/etc/korvan/stats.d/" + name);
      EXPECT_NE(conf.find("<identifier>" + root + "/var/run/korvan/tav-"), std::string::npos) << name << conf;
      EXPECT_NE(conf.find("<statDefs>"), std::string::npos) << name;
   }
   ASSERT_EQ(TavTools::HostRoot::SetConfig(root, "tavd/datapathTunnelEnabled", "false"), "");
   EXPECT_NE(Read(TavTools::HostRoot::ConfigStoreFile(root)).find("<datapathTunnelEnabled>false<"), std::string::npos);

   const std::string certText = Read(cert);
   const std::string configText = Read(TavTools::HostRoot::ConfigStoreFile(root));
   ASSERT_SYS_OK(::unlink(plugin.c_str()), plugin);
   ASSERT_EQ(TavTools::HostRoot::Make(root), "");
   EXPECT_EQ(Mode(plugin), S_IFREG | 0755u);
   EXPECT_EQ(Read(cert), certText);
   EXPECT_EQ(Read(TavTools::HostRoot::ConfigStoreFile(root)), configText);

   EXPECT_NE(TavTools::HostRoot::Make("relative/host"), "");
}

} // namespace
