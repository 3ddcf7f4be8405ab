#include "platform/kernel/Hsi.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/helpers/HostRoot.h"
#include "platform/kernel/KexFirewall.h"
#include "platform/kernel/QmrDriver.h"

// Status texts come from the library-error tables; 1 is their generic
// "failure" status.
extern "C" int HvkSyscall_Init(int, int, int)
{
   const std::string devices = Plat::HostPath("/kvol/devices");
   struct stat st;
   if (::stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)QmrDriver_Load(devices.c_str());
   }
   return 0;
}

extern "C" int32_t HSI_CheckSig(int version) { return version == HSI_INTERFACE_VERSION ? 0 : 1; }

namespace {

// 32 hex digits, dashes ignored, into 16 bytes.
bool ParseUuid(const std::string& line, uint8_t out[16])
{
   std::string hex;
   for (char c : line) {
      if (c == '-')
         continue;
      if (std::isspace(static_cast<unsigned char>(c)))
         break;
      if (!std::isxdigit(static_cast<unsigned char>(c)))
         return false;
      hex += c;
   }
   if (hex.size() != 32)
      return false;
   for (int i = 0; i < 16; ++i)
      out[i] = static_cast<uint8_t>(std::stoi(hex.substr(static_cast<size_t>(2 * i), 2), nullptr, 16));
   return true;
}

int32_t ReadBiosDmi(void* out, uint32_t outSize)
{
   if (outSize < HSI_BIOS_DMI_INFO_SIZE)
      return HSI_STATUS_BAD_SIZE;
   std::ifstream in(Plat::HostPath("/etc/korvan/bios-uuid"));
   if (!in)
      in.open("/etc/machine-id");
   std::string line;
   uint8_t uuid[16];
   if (!in || !std::getline(in, line) || !ParseUuid(line, uuid))
      return HSI_STATUS_FAILURE;
   std::memset(out, 0, HSI_BIOS_DMI_INFO_SIZE);
   std::memcpy(static_cast<uint8_t*>(out) + HSI_BIOS_DMI_UUID_OFFSET, uuid, sizeof uuid);
   return 0;
}

} // namespace

extern "C" int32_t HSI_Get(uint32_t node, const void* params, uint32_t, void* out, uint32_t outSize)
{
   switch (node) {
      case HSI_NODE_hardware_bios_dmiInfo: return ReadBiosDmi(out, outSize);
      case HSI_NODE_firewall_ruleset: return KexFw_GetRuleset(params, out, outSize);
      default: return HSI_STATUS_BAD_NODE;
   }
}
