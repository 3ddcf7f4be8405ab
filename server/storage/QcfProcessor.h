// QcfProcessor: rewrites an instance's virtual-machine configuration file
// before the image's virtual machine is registered. Keys that tie the file
// to the protected machine, its replication filter or its host are removed,
// device entries are collected per device so that disk file names can be
// reassigned and removable media detached, and replication-filter entries
// are stripped or pointed at the image's own disks.
//
// Use: push the file with AddData (pieces at any offsets; the end-of-file
// piece parses it), adjust devices and keys, then read the result with
// Flush, piece by piece. One caller at a time; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernix/Object.h"
#include "shared/Path.h"
#include "shared/TavError.h"

namespace TavServer {

// "tav-persistent-state-<at most 63 characters of id>.psf"
std::string PsfFileName(const std::string& identifier);

class QcfProcessor : public virtual Kernix::Object {
public:
   // The group and disk mappings of a dormant (reverse) replication: disk
   // ids of the source are replaced by those of the destination.
   struct DormantSpec {
      std::string groupId;
      std::vector<std::pair<std::string, std::string>> diskMappings; // source id -> destination id
   };
   struct Options {
      bool dropUnassignedDisks = false;
      bool disconnectNetworkAdapters = false;
      bool forcePersistentMode = false;
      bool dropRedoNotWithParent = false;
      bool uniqueDiskFileNames = false;
      bool keepReplicationFilter = false;
      bool keepDiskStoreFile = false;
      bool keepVmStoreFile = false;
   };

   // dormant may be null.
   static Kernix::Ref<QcfProcessor> Create(const std::string& fileName, const Options& options,
                                           const DormantSpec* dormant);

   // Copies the piece to its offset; the end-of-file piece parses the whole
   // text. A parse failure leaves no output: later calls then report "qcf
   // file not completely processed".
   virtual TavError AddData(const uint8_t* data, uint32_t offset, uint32_t length, bool endOfFile) = 0;
   // Renders on the first call, then copies up to `length` bytes, sets
   // `length` to the count and `endOfFile` with the last piece.
   virtual TavError Flush(uint8_t* buffer, uint32_t& length, bool& endOfFile) = 0;
   // Error 61 when no device carries the replicated disk id. After a
   // second input that lacks the disk's device, the first input's device
   // is put back.
   virtual TavError SetDiskPathById(const std::string& path, std::string& device, const std::string& diskId) = 0;
   // Error 61 when the device is unknown.
   virtual TavError SetDevicePath(const std::string& device, const std::string& path) = 0;
   virtual TavError SetRedoNotWithParent() = 0;
   virtual TavError SetSbPolicyDeny(const std::string& value) = 0;
   // Drops every device record, so that Flush writes no device keys. It
   // also starts a second input: a file pushed after it replaces the output
   // and the devices, while the replicated disk ids of the first file stay,
   // so SetDiskPathById finds those disks among the second file's devices
   // (or, where the second file lost one, among the first file's).
   virtual void ClearDevices() = 0;

   // Reads the given keys of a configuration file; keys the file does not
   // define are left out of `out`, entries already in `out` stay.
   static TavError ReadKeys(const Path& file, const std::vector<std::string>& keys,
                            std::map<std::string, std::string>& out);

protected:
   ~QcfProcessor() override = default;
};

} // namespace TavServer
