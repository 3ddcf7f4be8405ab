#include "tests/support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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
}

TempDir::~TempDir()
{
   if (std::getenv(kKeepDirsVariable) == nullptr) {
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
   }
}

} // namespace TavTest
