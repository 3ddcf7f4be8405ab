#include "tools/host-root/HostRoot.h"

#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace TavTools::HostRoot {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPluginFolder = "/usr/lib/korvan/plugins";
constexpr const char* kSslFolder = "/etc/korvan/ssl";
constexpr const char* kStatsConfigFolder = "/etc/korvan/stats.d";

struct Identity {
   std::string certificate;
   std::string key;
   std::string error;
};

template <class T, void (*Free)(T*)>
struct Freer {
   void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

std::string BioText(BIO* bio)
{
   char* data = nullptr;
   long n = BIO_get_mem_data(bio, &data);
   return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A host's certificate is made once at installation; a new key per folder
// would only cost time, so one process makes one and writes it everywhere.
Identity MakeIdentity()
{
   Identity id;
   PkeyPtr key(EVP_RSA_gen(2048));
   X509Ptr cert(X509_new());
   if (!key || !cert) {
      id.error = "cannot make a TLS key";
      return id;
   }
   X509_set_version(cert.get(), 2);
   ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
   X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
   X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
   X509_set_pubkey(cert.get(), key.get());
   X509_NAME* name = X509_get_subject_name(cert.get());
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavhost"), -1, -1, 0);
   X509_set_issuer_name(cert.get(), name);
   BioPtr certText(BIO_new(BIO_s_mem()));
   BioPtr keyText(BIO_new(BIO_s_mem()));
   if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 || !certText || !keyText ||
       PEM_write_bio_X509(certText.get(), cert.get()) != 1 ||
       PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      id.error = "cannot make the TLS certificate";
      return id;
   }
   id.certificate = BioText(certText.get());
   id.key = BioText(keyText.get());
   return id;
}

const Identity& SharedIdentity()
{
   static std::once_flag once;
   static Identity id;
   std::call_once(once, [] { id = MakeIdentity(); });
   return id;
}

// Written beside the target and renamed over it, so a server never sees a
// half-written file.
std::string WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode)
{
   const std::string temp = path + ".tmp";
   {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
         return "cannot write " + temp;
      }
   }
   if (::chmod(temp.c_str(), mode) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return "cannot install " + path;
   }
   return "";
}

std::string ReadWholeFile(const std::string& path, bool& ok)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   ok = static_cast<bool>(in) || in.eof();
   return text.str();
}

std::string InstallIdentity(const std::string& root)
{
   const std::string cert = root + kSslFolder + "/kqe.crt";
   const std::string key = root + kSslFolder + "/kqe.key";
   std::error_code ec;
   if (fs::exists(cert, ec) || fs::exists(key, ec)) {
      return ""; // the host's own identity stays
   }
   const Identity& id = SharedIdentity();
   if (!id.error.empty()) {
      return id.error;
   }
   std::string err = WriteFileAtomically(key, id.key, 0600);
   return err.empty() ? WriteFileAtomically(cert, id.certificate, 0644) : err;
}

std::string InstallPlugins(const std::string& root)
{
   for (const std::string& name : Plugins()) {
      const std::string from = std::string(TAV_HOST_ROOT_PLUGIN_BUILD_DIR) + "/" + name;
      bool ok = false;
      std::string bytes = ReadWholeFile(from, ok);
      if (!ok || bytes.empty()) {
         return "cannot read the plug-in " + from + " (is it built?)";
      }
      std::string err = WriteFileAtomically(root + kPluginFolder + "/" + name, bytes, 0755);
      if (!err.empty()) {
         return err;
      }
   }
   return "";
}

// The platform installs each statistics provider's configuration with the
// pipe it serves on below /var/run/korvan; on a host in a folder the pipe is
// below the folder too.
std::string InstallStatsConfigs(const std::string& root)
{
   for (const std::string& name : StatsProviderConfigs()) {
      const std::string from = std::string(TAV_HOST_ROOT_STATS_CONF_DIR) + "/" + name;
      bool ok = false;
      std::string text = ReadWholeFile(from, ok);
      const std::string open = "<identifier>";
      const size_t at = text.find(open);
      if (!ok || at == std::string::npos || text.compare(at + open.size(), 1, "/") != 0) {
         return "cannot read the statistics provider configuration " + from;
      }
      text.insert(at + open.size(), root);
      std::string err = WriteFileAtomically(root + kStatsConfigFolder + "/" + name, text, 0644);
      if (!err.empty()) {
         return err;
      }
   }
   return "";
}

} // namespace

const std::vector<std::string>& Folders()
{
   static const std::vector<std::string> folders = {
      "/kvol/volumes", "/kvol/devices",   "/var/run/korvan", "/etc/korvan/configstore",
      kSslFolder,      "/var/log/korvan", kPluginFolder,     kStatsConfigFolder,
   };
   return folders;
}

const std::vector<std::string>& StatsProviderConfigs()
{
   static const std::vector<std::string> configs = {"tavTransportStatsProvider.conf", "peStatsProvider.conf"};
   return configs;
}

const std::vector<std::string>& Plugins()
{
   static const std::vector<std::string> plugins = {"libdfilt-disk-korvanzcrypt.so"};
   return plugins;
}

std::string ConfigStoreFile(const std::string& root)
{
   // The object "tavd/services/tav" of the store, one file per object.
   return root + "/etc/korvan/configstore/tavd.services.tav.xml";
}

std::string MakeFolders(const std::string& root)
{
   for (const std::string& folder : Folders()) {
      std::error_code ec;
      fs::create_directories(root + folder, ec);
      if (ec) {
         return "cannot make " + root + folder + ": " + ec.message();
      }
   }
   return "";
}

std::string Make(const std::string& root)
{
   if (root.empty() || root.front() != '/') {
      return "the host folder must be an absolute path: '" + root + "'";
   }
   std::string err = MakeFolders(root);
   if (err.empty()) {
      err = InstallIdentity(root);
   }
   if (err.empty()) {
      err = InstallPlugins(root);
   }
   if (err.empty()) {
      err = InstallStatsConfigs(root);
   }
   return err;
}

std::string SetConfig(const std::string& root, const std::string& keyPath, const std::string& value)
{
   try {
      auto config = Kernix::Service::CreateXmlFileConfig(ConfigStoreFile(root), -1, Kernix::Service::kCreateIfMissing);
      config->SetString(keyPath, value);
      config->Save();
   } catch (const Kernix::Throwable& e) {
      return "cannot set " + keyPath + " in " + ConfigStoreFile(root) + ": " + e.what();
   }
   return "";
}

} // namespace TavTools::HostRoot
