// Datastores that the object-store stand-ins present as object storage.
//
// This host has no object storage. A test (or a server it starts) names
// datastores in the environment variable TAVD_OBJSTORE_DATASTORES
// (comma-separated datastore names: "qarn:<16-16 container uuid>" for the
// distributed storage, "nbox:<id>" for virtual volumes); each such
// datastore's folder below the host's volumes root (/kvol/volumes, moved by
// TAVD_HOST_ROOT) is then a container whose namespace objects are the
// folder's top-level entries, as the platform's mount shows them:
//  - QARN: the container is a cluster of its own (its objects name no
//    container); KDIRS lists one visible, live name entry per top-level
//    entry, in name order, with the object uuid ObjectUuid(name).
//  - NBoxLib: one volume per top-level entry, in name order, whose id is the
//    canonical text of ObjectUuid(name) and whose name is the entry's name.
// The folder is read on every call, so a listing sees the entries of that
// moment. The object-store file-system daemon's simulator
// (platform/peers/objstore-fsd, --volumes) deletes such objects by name or
// by that uuid.
//
// Contract: pure functions; safe from any thread. The variable is read on
// every call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace TrusVolumes {

inline constexpr const char* kDatastoresVariable = "TAVD_OBJSTORE_DATASTORES";

// The datastores named in the variable, in its order; none when unset.
inline std::vector<std::string> PresentedDatastores()
{
   std::vector<std::string> out;
   const char* v = std::getenv(kDatastoresVariable);
   std::string text = v ? v : "";
   size_t start = 0;
   while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!item.empty()) {
         out.push_back(item);
      }
      if (comma == std::string::npos) {
         break;
      }
      start = comma + 1;
   }
   return out;
}

// A stable object uuid for a namespace object's name (two FNV-1a passes).
inline void ObjectUuid(const std::string& name, uint8_t out[16])
{
   uint64_t h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
   for (int k = 0; k < 2; ++k) {
      for (unsigned char c : name) {
         h[k] = (h[k] ^ c) * 0x100000001b3ull;
      }
      h[k] = (h[k] ^ static_cast<uint64_t>(k + 1)) * 0x100000001b3ull;
   }
   for (int i = 0; i < 16; ++i) {
      out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
   }
}

// 8-4-4-4-12 lower-case hexadecimal text of 16 bytes.
inline std::string CanonicalUuid(const uint8_t b[16])
{
   char t[37];
   std::snprintf(t, sizeof t, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return t;
}

// The 16-16 text ("0011223344556677-8899aabbccddeeff") of 16 bytes.
inline std::string SixteenSixteen(const uint8_t b[16])
{
   std::string out;
   char t[3];
   for (int i = 0; i < 16; ++i) {
      if (i == 8) {
         out += '-';
      }
      std::snprintf(t, sizeof t, "%02x", b[i]);
      out += t;
   }
   return out;
}

// Parses the 16-16 text; false when it is not exactly that form.
inline bool ParseSixteenSixteen(const std::string& text, uint8_t out[16])
{
   if (text.size() != 33 || text[16] != '-') {
      return false;
   }
   size_t p = 0;
   for (int i = 0; i < 16; ++i) {
      if (i == 8) {
         ++p;
      }
      unsigned v = 0;
      for (int k = 0; k < 2; ++k, ++p) {
         char c = text[p];
         int d = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
         if (d < 0) {
            return false;
         }
         v = v * 16 + static_cast<unsigned>(d);
      }
      out[i] = static_cast<uint8_t>(v);
   }
   return true;
}

} // namespace TrusVolumes
