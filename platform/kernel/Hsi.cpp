/*
 * Answers system-information queries from small text files and loads the in-process drivers when
 * the host has a device folder. HSI_Get picks a reader by node; the readers here check the output
 * size, read their file anew and copy a fixed-layout record out, while rulesets come from the
 * firewall code. Nothing is cached here, so an edited file shows in the next call.
 */
#include "platform/kernel/Hsi.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/helpers/HostRoot.h"
#include "platform/kernel/KexFirewall.h"
#include "platform/kernel/QmrDriver.h"
#include "platform/kernel/TavFilter.h"

// Status texts come from the library-error tables; 1 is their generic
// "failure" status.
extern "C" int HvkSyscall_Init(int, int, int)
{
   const std::string devices = Plat::HostPath("/kvol/devices");
   struct stat st;
   // A missing folder, or a plain file of that name, loads no driver and still answers 0.
   if (::stat(devices.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)QmrDriver_Load(devices.c_str());
      (void)TavFilter_Load(devices.c_str());
   }
   return 0;
}

extern "C" int32_t HSI_CheckSig(int version) { return version == HSI_INTERFACE_VERSION ? 0 : 1; }

namespace {

// 32 hex digits, dashes ignored, into 16 bytes.
bool ParseUuid(const std::string& line, uint8_t out[16])
{
   // White space ends the uuid, so text after it is ignored, while a leading blank leaves no
   // digits and fails. Output is written only once 32 digits are there, and stoi cannot throw
   // because each character was checked.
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
   // The fallback is for a file that cannot be opened; one that opens with a bad uuid fails
   // instead. A successful second open clears the stream's error state, so the test below judges
   // the file in use.
   if (!in)
      in.open("/etc/machine-id");
   std::string line;
   uint8_t uuid[16];
   if (!in || !std::getline(in, line) || !ParseUuid(line, uuid))
      return HSI_STATUS_FAILURE;
   // Written only after the uuid parsed, so a failure leaves the caller's buffer untouched.
   std::memset(out, 0, HSI_BIOS_DMI_INFO_SIZE);
   std::memcpy(static_cast<uint8_t*>(out) + HSI_BIOS_DMI_UUID_OFFSET, uuid, sizeof uuid);
   return 0;
}

// The running machines of the host: world id -> packed instance uuid.
std::vector<std::pair<int32_t, std::string>> ReadVms()
{
   std::vector<std::pair<int32_t, std::string>> vms;
   std::ifstream in(Plat::HostPath("/kvol/vms"));
   std::string line;
   while (std::getline(in, line)) {
      size_t space = line.find(' ');
      if (space == std::string::npos)
         continue;
      // stol throws when the id is not a number or does not fit a long; such a line is skipped and
      // the rest still count.
      try {
         vms.emplace_back(static_cast<int32_t>(std::stol(line.substr(0, space))), line.substr(space + 1));
      } catch (const std::exception&) {
         continue;
      }
   }
   return vms;
}

int32_t ReadVmList(void* out, uint32_t outSize)
{
   auto vms = ReadVms();
   // Three machines need 4 + 4 * 3 = 16 bytes; with none running, 4 bytes hold the zero count. The
   // file is read once, so count and ids agree.
   if (outSize < 4 + 4 * vms.size())
      return HSI_STATUS_BAD_SIZE;
   uint32_t count = static_cast<uint32_t>(vms.size());
   std::memcpy(out, &count, 4);
   for (size_t i = 0; i < vms.size(); ++i)
      std::memcpy(static_cast<uint8_t*>(out) + 4 + 4 * i, &vms[i].first, 4);
   return 0;
}

int32_t ReadVmMonitorGroup(const void* params, void* out, uint32_t outSize)
{
   if (params == nullptr)
      return HSI_STATUS_BAD_PARAM;
   if (outSize < HSI_VM_MONITOR_GROUP_RECORD_SIZE)
      return HSI_STATUS_BAD_SIZE;
   int32_t wid = 0;
   // Copied bytewise, so params needs no particular alignment.
   std::memcpy(&wid, params, 4);
   for (const auto& [id, uuid] : ReadVms()) {
      if (id == wid) {
         std::memset(out, 0, HSI_VM_MONITOR_GROUP_RECORD_SIZE);
         // Copies at most 3396 - 64 - 1 = 3331 characters. The record was zeroed first, so even a
         // text cut at that limit ends in a NUL.
         std::strncpy(static_cast<char*>(out) + HSI_VM_MONITOR_GROUP_UUID_OFFSET, uuid.c_str(),
                      HSI_VM_MONITOR_GROUP_RECORD_SIZE - HSI_VM_MONITOR_GROUP_UUID_OFFSET - 1);
         return 0;
      }
   }
   return HSI_STATUS_NOT_FOUND;
}

} // namespace

extern "C" int32_t HSI_Get(uint32_t node, const void* params, uint32_t, void* out, uint32_t outSize)
{
   // The firewall's command and rules nodes are not readable through this call and fall to the
   // default.
   switch (node) {
      case HSI_NODE_hardware_bios_dmiInfo: return ReadBiosDmi(out, outSize);
      case HSI_NODE_firewall_ruleset: return KexFw_GetRuleset(params, out, outSize);
      case HSI_NODE_vm_list: return ReadVmList(out, outSize);
      case HSI_NODE_vm_monitorGroup: return ReadVmMonitorGroup(params, out, outSize);
      default: return HSI_STATUS_BAD_NODE;
   }
}
