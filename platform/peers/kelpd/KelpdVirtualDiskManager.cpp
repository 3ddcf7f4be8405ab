// The kelpd simulator's virtual-disk manager: CreateVirtualDisk_Task makes a
// base disk in the platform's virtual-disk format at the datastore path it
// is given ("thick" a flat disk whose every block is allocated and zeroed,
// as a thick disk's are, anything else a sparse one) and starts a task that
// has ended, with the file fault when the disk cannot be made: an existing
// disk (FileAlreadyExists), a missing folder (FileNotFound).
#include <filesystem>
#include <future>
#include <vector>

#include "platform/orv/Agent.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {
namespace {

ParvLibError WriteZeros(ParvLibHandle h, uint64_t sector, uint64_t count, const void* zeros)
{
   std::promise<ParvLibError> done;
   auto cb = [](void* ctx, ParvLibError s) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(s); };
   const ParvLibError st = ParvLib_Write(h, sector, count, zeros, cb, &done);
   return st == PARVLIB_ASYNC ? done.get_future().get() : st;
}

// The disk library allocates a block at its first write: a thick disk gets
// every block at its creation.
ParvLibError AllocateAll(const std::string& path, uint64_t sectors)
{
   ParvLibHandle h = nullptr;
   ParvLibError err = ParvLib_Open(path.c_str(), 0, &h);
   if (err != PARVLIB_SUCCESS)
      return err;
   constexpr uint64_t kPiece = 2048; // sectors: 1 MiB
   const std::vector<char> zeros(kPiece * PARVLIB_SECTOR_SIZE, 0);
   for (uint64_t at = 0; at < sectors && err == PARVLIB_SUCCESS; at += kPiece)
      err = WriteZeros(h, at, std::min(kPiece, sectors - at), zeros.data());
   const ParvLibError closed = ParvLib_Close(h);
   return err != PARVLIB_SUCCESS ? err : closed;
}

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
      if (ParvLib_CreateDisk(local.c_str(), sectors, diskType, 0, 0) != PARVLIB_SUCCESS ||
          (diskType == PARVLIB_DISKTYPE_FLAT && AllocateAll(local, sectors) != PARVLIB_SUCCESS))
         ec = std::make_error_code(std::errc::io_error);
   }
   GetServer().Log("create disk " + name + " " + spec->Get("diskType") + " " + std::to_string(capacityKb) + " KB");
   return FinishedFileTask("CreateVirtualDisk_Task", ec, name);
});

} // namespace
} // namespace Kelpd
