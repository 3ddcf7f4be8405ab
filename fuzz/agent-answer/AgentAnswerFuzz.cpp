// Fuzz target: what the server reads from the host agent and the
// data-protection daemon. The input is the body of an answer; it is read as
// the answer to a property-collector wait, a retrieval and a task query, and
// each result is turned into the records the connections use. Faults of the
// agent arrive as exceptions; nothing may crash.
#include <cstdint>
#include <string>

#include "platform/kernix/Exception.h"
#include "platform/orv/Agent.h"
#include "platform/zulat/CorePropertyCollector.h"
#include "platform/zulat/Remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string text(reinterpret_cast<const char*>(data), size);
   for (const char* method : {"WaitForUpdatesEx", "RetrievePropertiesEx", "RetrieveProperty"}) {
      try {
         Zulat::SoapNode r = Zulat::ParseSoapAnswer(text, method);
         Zulat::Core::UpdateSet set = Zulat::Core::UpdateSetFromNode(r);
         (void)Zulat::Core::ToString(set.filterSet ? *set.filterSet : Zulat::Core::FilterUpdateArray{});
         (void)Zulat::Core::RetrieveResultFromNode(r);
         (void)Orv::TaskInfo::FromNode(r);
         (void)Orv::Host::VirtualNicManager::ParseNetConfigs(r);
         (void)Zulat::SoapNodeToXml(r);
      } catch (const Kernix::Exception&) {}
   }
   return 0;
}
