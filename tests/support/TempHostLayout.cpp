#include "tests/support/TempHostLayout.h"

#include "tools/host-root/HostRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TavTest {

TempHostLayout::TempHostLayout()
   : _dir("tavd-host"),
     _root(_dir.Path())
{
   std::string err = TavTools::HostRoot::Make(_root);
   if (!err.empty()) {
      throw std::runtime_error("cannot lay out the host folder: " + err);
   }
}

std::string TempHostLayout::AddDatastore(const std::string& name) const
{
   std::string path = Path("/kvol/volumes/" + name);
   std::filesystem::create_directories(path);
   return path;
}

void TempHostLayout::SetConfig(const std::string& keyPath, const std::string& value) const
{
   std::string err = TavTools::HostRoot::SetConfig(_root, keyPath, value);
   if (!err.empty()) {
      throw std::runtime_error(err);
   }
}

std::string TempHostLayout::WriteLoginTokenKey(const std::string& secret) const
{
   const std::string path = Path("/etc/korvan/ssl/tavd-login-token.key");
   if (!WriteFile(path, secret + "\n")) {
      throw std::runtime_error("cannot write the login-token key " + path);
   }
   return path;
}

std::string ReadFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
   return static_cast<bool>(out);
}

} // namespace TavTest
