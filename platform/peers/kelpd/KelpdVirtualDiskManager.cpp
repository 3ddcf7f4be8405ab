// The kelpd simulator's virtual-disk manager: CreateVirtualDisk_Task makes a
// base disk in the platform's virtual-disk format at the datastore path it
// is given ("thick" a flat disk, anything else a sparse one) and starts a
// task that has ended, with the file fault when the disk cannot be made: an
// existing disk (FileAlreadyExists), a missing folder (FileNotFound).
#include <filesystem>

#include "platform/orv/Agent.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {
namespace {

const PeerSim::Registrar sCreateDisk("CreateVirtualDisk_Task", [](PeerSim::CallContext& ctx) {
   const std::string name = ctx.ArgText("name");
   const std::string local = LocalDatastorePath(name);
   const Zulat::SoapNode* spec = ctx.Arg("spec");
   if (spec == nullptr)
      PeerSim::Throw("InvalidArgument", "No disk spec");
   const int64_t capacityKb = spec->GetInt("capacityKb");
   if (capacityKb <= 0)
      PeerSim::Throw("InvalidArgument", "Invalid capacity " + spec->Get("capacityKb"));
   const uint32_t diskType = spec->Get("diskType") == Orv::VirtualDiskManager::VIRTUALDISKTYPE_THICK
                                ? PARVLIB_DISKTYPE_FLAT
                                : PARVLIB_DISKTYPE_SPARSE;
   std::error_code ec;
   if (std::filesystem::exists(local, ec)) {
      ec = std::make_error_code(std::errc::file_exists);
   } else if (!std::filesystem::is_directory(std::filesystem::path(local).parent_path(), ec)) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
   } else {
      ec.clear();
      const uint64_t sectors = static_cast<uint64_t>(capacityKb) * 1024 / PARVLIB_SECTOR_SIZE;
      if (ParvLib_CreateDisk(local.c_str(), sectors, diskType, 0, 0) != PARVLIB_SUCCESS)
         ec = std::make_error_code(std::errc::io_error);
   }
   GetServer().Log("create disk " + name + " " + spec->Get("diskType") + " " + std::to_string(capacityKb) + " KB");
   return FinishedFileTask("CreateVirtualDisk_Task", ec, name);
});

} // namespace
} // namespace Kelpd
