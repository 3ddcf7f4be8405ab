// Faults of the platform's management API that the host agent raises for
// file and datastore operations (file manager, network file copy, disk
// manager).
//
// Contract the system relies on:
//  - Every file fault derives from FileFault and carries the path the agent
//    was working on in `file` (bracket form, "[ds] dir/name"), unset when the
//    agent did not name one. NetworkCopyFault is a file fault of the network
//    file copy.
//  - InvalidDatastoreState derives from InvalidDatastore; neither is a file
//    fault. Both carry the datastore's name when known.
//  - Each fault has its nested Exception class, so a handler tells them apart
//    by catching them or by a dynamic cast of the fault carried by a
//    Zulat::MethodFault::Exception.
#pragma once

#include <string>

#include "platform/kernix/Optional.h"
#include "platform/zulat/MethodFault.h"

namespace Orv::Fault {

#define ORV_FAULT_COMMON(Name, Base) \
   Name() = default;                 \
   ZULAT_FAULT_EXCEPTION(Name, Base, "Orv::Fault::" #Name "::Exception")

class FileFault : public Zulat::MethodFault {
public:
   ORV_FAULT_COMMON(FileFault, Zulat::MethodFault)
   explicit FileFault(std::string path)
      : file(std::move(path))
   {}
   Kernix::Optional<std::string> file;
};

#define ORV_FILE_FAULT(Name)            \
   class Name : public FileFault {      \
   public:                              \
      ORV_FAULT_COMMON(Name, FileFault) \
      explicit Name(std::string path)   \
         : FileFault(std::move(path))   \
      {}                                \
   }

ORV_FILE_FAULT(FileNotFound);
ORV_FILE_FAULT(IncorrectFileType);
ORV_FILE_FAULT(FileLocked);
ORV_FILE_FAULT(NoDiskSpace);
ORV_FILE_FAULT(FileNotWritable);
ORV_FILE_FAULT(FileAlreadyExists);
ORV_FILE_FAULT(FileTooLarge);
ORV_FILE_FAULT(CannotAccessFile);
ORV_FILE_FAULT(NetworkCopyFault);

#undef ORV_FILE_FAULT

class InvalidDatastore : public Zulat::MethodFault {
public:
   ORV_FAULT_COMMON(InvalidDatastore, Zulat::MethodFault)
   explicit InvalidDatastore(std::string name_)
      : name(std::move(name_))
   {}
   Kernix::Optional<std::string> name;
};

class InvalidDatastoreState : public InvalidDatastore {
public:
   ORV_FAULT_COMMON(InvalidDatastoreState, InvalidDatastore)
   explicit InvalidDatastoreState(std::string name_)
      : InvalidDatastore(std::move(name_))
   {}
};

#undef ORV_FAULT_COMMON

} // namespace Orv::Fault
