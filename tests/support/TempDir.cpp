/*
 * Makes and removes the folders that tests write to, and changes environment variables for a while
 * or for the whole run. ProcessHostRoot builds on TempDir: its one folder sits in a function
 * static, so it lasts until normal program exit, and it must be made before its path can be
 * exported.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <unistd.h>

#include "platform/helpers/HostRoot.h"

namespace TavTest {

TempDir::TempDir(const std::string& prefix)
{
   const char* tmp = std::getenv("TMPDIR");
   std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
   while (pattern.size() > 1 && pattern.back() == '/') {
      pattern.pop_back();
   }
   pattern += "/" + prefix + "-XXXXXX";
   if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder " + pattern);
   }
   _path = pattern;
   _owner = static_cast<int>(::getpid());
}

TempDir::~TempDir()
{
   if (std::getenv(kKeepDirsVariable) == nullptr && _owner == static_cast<int>(::getpid())) {
      // With an error code, a failed removal does not throw out of the destructor.
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
   }
}

const std::string& ProcessHostRoot()
{
   static const TempDir dir("tavd-host");
   static const bool pointed = [] {
      ::setenv(Plat::kHostRootVariable, dir.Path().c_str(), 1);
      return true;
   }();
   (void)pointed;
   return dir.Path();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
   : _name(std::move(name))
{
   const char* old = std::getenv(_name.c_str());
   _had = old != nullptr;
   if (_had) {
      // Copied before setenv runs, which may overwrite the string getenv points to.
      _previous = old;
   }
   ::setenv(_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv()
{
   if (_had) {
      ::setenv(_name.c_str(), _previous.c_str(), 1);
   } else {
      ::unsetenv(_name.c_str());
   }
}

} // namespace TavTest
