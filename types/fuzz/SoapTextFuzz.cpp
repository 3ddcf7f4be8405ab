// libFuzzer target: SOAP text from a client, as a request and as a value of
// every registered type. Whatever the input, the parser answers a value or
// a fault; it must never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/zulat/Soap.h"
#include "types/TavReplica.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static bool init = (Zulat::InitializeStaticTypes(), true);
   (void)init;
   std::string_view text(reinterpret_cast<const char*>(data), size);
   int status = 0;
   Zulat::Soap::HandleRequest(
      text, [](const Zulat::MoRef&) { return Kernix::Ref<Zulat::ManagedObject>(); }, status);
   try {
      Kernix::Ref<Zulat::Any> out;
      Zulat::DeserializeSoapToObject(text, out);
      if (out)
         Zulat::SerializeObjectToSoap(out.get(), nullptr);
   } catch (const Kernix::Exception&) {}
   return 0;
}
