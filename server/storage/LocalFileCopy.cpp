#include "server/storage/LocalFileCopy.h"

#include "platform/kernix/Logger.h"
#include "platform/nep/NepIO.h"
#include "server/storage/FileOps.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/TavErrorCode.h"
#include "shared/TavLogger.h"

namespace TavServer::LocalFileCopy {

using Kernix::Service::Logger;

TavError CopyRawFile(const Olt::CopySpec& spec)
{
   const Path source(spec.source.datastorePath);
   const Path destination(spec.destination.datastorePath);
   TavError err = source.GetError();
   if (!err) {
      err = destination.GetError();
   }
   if (err) {
      return err.Comment("On copying file '%1'", spec.source.datastorePath);
   }
   if (spec.fileSpec && (spec.fileSpec->preserveTimes || spec.fileSpec->readOnly)) {
      return TavError::NewTav(TavErrorCode::NotImplemented)
         .Comment("The copy of '%1' asks for file settings this host does not make", spec.source.datastorePath);
   }
   if (spec.fileSpec && !spec.fileSpec->text.empty()) {
      Kernix::Service::Log(TavLogger::StorageManagerLog(), Logger::LEVEL_VERBOSE, "Copying file '%1' (%2)",
                           spec.source.datastorePath, spec.fileSpec->text);
   }
   Kernix::Ref<FileOps> file = FileOps::Create(source);
   err = file->Open(FileOpenMode{NEPIO_ACCESS_READ, NEPIO_OPEN});
   if (err) {
      return err;
   }
   err = file->Clone(destination, spec.options.overwrite ? NEPIO_OPEN_CREATE_EMPTY : NEPIO_OPEN_CREATE_SAFE);
   file->Close().Ignored(TavLogger::StorageManagerLog(), Logger::LEVEL_INFO);
   return err;
}

TavError CopyEntries(const std::vector<Olt::CopySpec>& specs, const ProgressFn& progress)
{
   const size_t n = specs.size();
   TavError last;
   for (size_t i = 0; i < n; ++i) {
      const Olt::CopySpec& spec = specs[i];
      const ProgressFn report = spec.options.reportProgress ? progress : ProgressFn();
      TavError err;
      if (spec.diskSpec) {
         err = FileSystemDisk::CopyDisk(spec, [&](int p) {
            return report ? report(static_cast<int>((i * 100 + static_cast<size_t>(p)) / n)) : true;
         });
      } else {
         err = CopyRawFile(spec);
         if (!err && report && !report(static_cast<int>((i + 1) * 100 / n))) {
            err = TavError::NewTav(TavErrorCode::TaskCanceled).Comment("On copying files");
         }
      }
      if (err && spec.options.failFast) {
         return err.Comment("Failed to copy disk");
      }
      if (err) {
         err.Ignored(TavLogger::StorageManagerLog(), Logger::LEVEL_INFO);
      }
      last = err;
   }
   return last;
}

} // namespace TavServer::LocalFileCopy
