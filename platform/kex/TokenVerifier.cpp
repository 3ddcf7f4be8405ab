#include "platform/kex/TokenVerifier.h"

#include <jwt.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <rapidjson/document.h>

namespace Kex::Authn {

namespace {

constexpr size_t kMinSecretBytes = 32;
constexpr int64_t kClockSkewSeconds = 60;

std::mutex g_pathLock;
std::string g_path;

bool LoadSecret(std::string& secret)
{
   const std::string path = GetSharedSecretFile();
   if (path.empty())
      return false;
   std::ifstream in(path, std::ios::binary);
   if (!in)
      return false;
   secret.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   while (!secret.empty() &&
          (secret.back() == '\n' || secret.back() == '\r' || secret.back() == ' ' || secret.back() == '\t'))
      secret.pop_back();
   return secret.size() >= kMinSecretBytes;
}

struct JwtFree {
   void operator()(jwt_t* j) const { jwt_free(j); }
};

std::vector<std::string> Entitlements(jwt_t* token)
{
   std::vector<std::string> out;
   char* json = jwt_get_grants_json(token, "entitlements");
   if (json == nullptr)
      return out;
   rapidjson::Document doc;
   doc.Parse(json);
   std::free(json);
   if (doc.HasParseError() || !doc.IsArray())
      return out;
   for (const auto& v : doc.GetArray()) {
      if (v.IsString())
         out.emplace_back(v.GetString(), v.GetStringLength());
   }
   return out;
}

// A NumericDate claim (seconds since the epoch; a fraction is cut off).
// Absent: true with present false. Present but not a number of seconds that
// a 64-bit count holds: false.
bool TimeClaim(jwt_t* token, const char* name, bool& present, int64_t& seconds)
{
   present = false;
   char* json = jwt_get_grants_json(token, name);
   if (json == nullptr)
      return true;
   present = true;
   rapidjson::Document doc;
   doc.Parse(json);
   std::free(json);
   if (doc.HasParseError())
      return false;
   if (doc.IsInt64()) {
      seconds = doc.GetInt64();
      return true;
   }
   if (doc.IsDouble()) {
      const double d = doc.GetDouble();
      if (std::isfinite(d) && d > -9.0e18 && d < 9.0e18) {
         seconds = static_cast<int64_t>(d);
         return true;
      }
   }
   return false;
}

} // namespace

void SetSharedSecretFile(const std::string& path)
{
   std::lock_guard<std::mutex> g(g_pathLock);
   g_path = path;
}

std::string GetSharedSecretFile()
{
   std::lock_guard<std::mutex> g(g_pathLock);
   return g_path;
}

TokenVerifier::TokenVerifier(const std::string& token, const std::string&, const std::string&, bool, const std::string&)
{
   std::string secret;
   _secretLoaded = LoadSecret(secret);
   if (!_secretLoaded || token.empty())
      return;
   jwt_t* raw = nullptr;
   const int rc = jwt_decode(&raw, token.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                             static_cast<int>(secret.size()));
   std::unique_ptr<jwt_t, JwtFree> decoded(raw);
   if (rc != 0 || !decoded)
      return;
   // The library takes the algorithm from the token itself; only the one
   // this host signs with is trusted.
   if (jwt_get_alg(decoded.get()) != JWT_ALG_HS256)
      return;
   _verified = true;
   const int64_t now = static_cast<int64_t>(std::time(nullptr));
   bool hasExp = false;
   int64_t exp = 0;
   _expired = !TimeClaim(decoded.get(), "exp", hasExp, exp) || !hasExp || exp <= now;
   // A token is not used before its time (nbf), nor one that claims to be
   // issued later than now (iat): either would let a token signed ahead of
   // time, or by a host whose clock runs ahead, serve early. Clocks of the
   // issuer and this host may differ by kClockSkewSeconds.
   for (const char* claim : {"nbf", "iat"}) {
      bool present = false;
      int64_t at = 0;
      if (!TimeClaim(decoded.get(), claim, present, at) || (present && at > now + kClockSkewSeconds))
         _notYetValid = true;
   }
   if (const char* sub = jwt_get_grant(decoded.get(), "sub"))
      _user = sub;
   if (const char* client = jwt_get_grant(decoded.get(), "client_id"))
      _serviceId = client;
   _entitlements = Entitlements(decoded.get());
}

} // namespace Kex::Authn
