#include "tools/login-token/LoginToken.h"

#include <fcntl.h>
#include <unistd.h>

#include <jwt.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace TavTools::LoginToken {

namespace {

struct JwtFree {
   void operator()(jwt_t* j) const { jwt_free(j); }
};

std::string JsonString(const std::string& s)
{
   std::string out = "\"";
   for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
         out += '\\';
         out += static_cast<char>(c);
      } else if (c < 0x20) {
         char buf[8];
         std::snprintf(buf, sizeof(buf), "\\u%04x", c);
         out += buf;
      } else {
         out += static_cast<char>(c);
      }
   }
   return out + "\"";
}

} // namespace

std::string ReadKeyFile(const std::string& path, std::string& secret)
{
   std::ifstream in(path, std::ios::binary);
   if (!in)
      return "cannot read the key file " + path;
   secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   while (!secret.empty() &&
          (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
      secret.pop_back();
   if (secret.size() < 32)
      return "the key in " + path + " is shorter than 32 bytes";
   return "";
}

std::string MakeKeyFile(const std::string& path)
{
   unsigned char bytes[32];
   if (RAND_bytes(bytes, sizeof(bytes)) != 1)
      return "no random bytes for a key";
   std::string text;
   char buf[3];
   for (unsigned char b : bytes) {
      std::snprintf(buf, sizeof(buf), "%02x", b);
      text += buf;
   }
   text += "\n";
   const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0)
      return "cannot create " + path + ": " + std::strerror(errno);
   const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
   const bool closed = ::close(fd) == 0;
   if (!ok || !closed) {
      ::unlink(path.c_str());
      return "cannot write " + path;
   }
   return "";
}

std::string Sign(const Spec& spec, const std::string& secret, std::string& out)
{
   jwt_t* raw = nullptr;
   if (jwt_new(&raw) != 0)
      return "cannot make a token";
   std::unique_ptr<jwt_t, JwtFree> token(raw);
   const jwt_alg_t alg = jwt_str_alg(spec.algorithm.c_str());
   if (alg == JWT_ALG_INVAL)
      return "unknown algorithm " + spec.algorithm;
   const bool none = alg == JWT_ALG_NONE;
   if (jwt_set_alg(token.get(), alg, none ? nullptr : reinterpret_cast<const unsigned char*>(secret.data()),
                   none ? 0 : static_cast<int>(secret.size())) != 0)
      return "cannot sign with " + spec.algorithm;
   if (!spec.serviceId.empty() && jwt_add_grant(token.get(), "client_id", spec.serviceId.c_str()) != 0)
      return "cannot add the service id";
   const std::string& user = spec.user.empty() ? spec.serviceId : spec.user;
   if (!user.empty() && jwt_add_grant(token.get(), "sub", user.c_str()) != 0)
      return "cannot add the user";
   if (spec.expiresAt != 0 && jwt_add_grant_int(token.get(), "exp", static_cast<long>(spec.expiresAt)) != 0)
      return "cannot add the expiry";
   std::string list = "{\"entitlements\":[";
   for (size_t i = 0; i < spec.entitlements.size(); ++i) {
      if (i != 0)
         list += ',';
      list += JsonString(spec.entitlements[i]);
   }
   list += "]}";
   if (jwt_add_grants_json(token.get(), list.c_str()) != 0)
      return "cannot add the entitlements";
   if (!spec.extraClaims.empty() && jwt_add_grants_json(token.get(), spec.extraClaims.c_str()) != 0)
      return "cannot add the further claims";
   char* text = jwt_encode_str(token.get());
   if (text == nullptr)
      return "cannot encode the token";
   out = text;
   std::free(text);
   return "";
}

} // namespace TavTools::LoginToken
