// tavd-login-token: prints a login token for a management service, signed
// with the server's key file, or makes a new key file.
//
//   tavd-login-token --new-key FILE
//   tavd-login-token --key FILE --service ID [--user NAME] [--lifetime SECONDS]
//                    [--entitlement TEXT]...
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/login-token/LoginToken.h"

namespace {

int Usage()
{
   std::fprintf(stderr, "usage: tavd-login-token --new-key FILE\n"
                        "       tavd-login-token --key FILE --service ID [--user NAME] [--lifetime SECONDS]\n"
                        "                        [--entitlement TEXT]...\n"
                        "Prints a token for loginByJWT signed (HS256) with the key file. The lifetime is\n"
                        "3600 seconds unless given; without --entitlement the token carries VAULT_ACCESS.\n");
   return 2;
}

} // namespace

int main(int argc, char** argv)
{
   std::string keyFile, newKey, lifetime = "3600";
   TavTools::LoginToken::Spec spec;
   std::vector<std::string> entitlements;
   for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc)
         return Usage();
      const std::string value = argv[++i];
      if (arg == "--key")
         keyFile = value;
      else if (arg == "--new-key")
         newKey = value;
      else if (arg == "--service")
         spec.serviceId = value;
      else if (arg == "--user")
         spec.user = value;
      else if (arg == "--lifetime")
         lifetime = value;
      else if (arg == "--entitlement")
         entitlements.push_back(value);
      else
         return Usage();
   }
   if (!newKey.empty()) {
      const std::string err = TavTools::LoginToken::MakeKeyFile(newKey);
      if (!err.empty()) {
         std::fprintf(stderr, "tavd-login-token: %s\n", err.c_str());
         return 1;
      }
      return 0;
   }
   if (keyFile.empty() || spec.serviceId.empty())
      return Usage();
   char* end = nullptr;
   const long long seconds = std::strtoll(lifetime.c_str(), &end, 10);
   if (end == lifetime.c_str() || *end != '\0' || seconds <= 0)
      return Usage();
   spec.expiresAt = static_cast<int64_t>(std::time(nullptr)) + seconds;
   if (!entitlements.empty())
      spec.entitlements = entitlements;
   std::string secret, token;
   std::string err = TavTools::LoginToken::ReadKeyFile(keyFile, secret);
   if (err.empty())
      err = TavTools::LoginToken::Sign(spec, secret, token);
   if (!err.empty()) {
      std::fprintf(stderr, "tavd-login-token: %s\n", err.c_str());
      return 1;
   }
   std::printf("%s\n", token.c_str());
   return 0;
}
