// Fuzz target: the storage test's command file.
//
// Input: the file's text. It is cut into lines the way the parser reads the
// file (at most 999 characters each); every line is parsed and, when the
// whole file is accepted, its sizes are checked. A malformed line must give
// a message, never a crash or an exception; what an accepted file sets must
// hold what the runs rely on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/kernix/Logger.h"
#include "server/mgmt/RemoteStorageTest.h"
#include "shared/TavLogger.h"

namespace {

void Check(bool ok)
{
   if (!ok) {
      std::abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   static const bool quiet = [] {
      TavLogger::RemoteStorageTestLog()->SetLevel(Kernix::Service::Logger::LEVEL_ERROR);
      return true;
   }();
   (void)quiet;
   Kernix::Ref<TavServer::RemoteStorageTest> test(new TavServer::RemoteStorageTest());
   const std::string text(reinterpret_cast<const char*>(data), size);
   size_t at = 0;
   bool accepted = true;
   while (at < text.size() && accepted) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      end = std::min(end, at + 999);
      accepted = !test->ParseConfigLine(text.substr(at, end - at)).has_value();
      at = end;
   }
   if (accepted && !test->CheckSizes().has_value()) {
      Check(test->DiskSizeKB() >= 8);
      Check(test->InstanceSizeKB() >= 0 && test->InstanceSizeKB() <= test->DiskSizeKB());
      Check(test->Contexts().size() <= 1000 * (text.size() / 16 + 1));
      for (const auto& r : test->UnmapRegions()) {
         Check(r.second <= 0xffffffffu);
      }
      for (const auto& r : test->BaseUnmapRegions()) {
         Check(r.second <= 0xffffffffu);
      }
   }
   return 0;
}
