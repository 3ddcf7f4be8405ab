// Versions of the platform's management API (Orv) and of its network file
// copy protocol (Nfc), as the runtime knows them.
//
// Contract the system relies on:
//  - Both lists are registered with the runtime (Zulat::TypeInfoLoader) when
//    this library loads; from then on Orv::officialVersions.all and
//    Orv::Nfc::officialVersions.all hold every released version of their
//    namespace and are never changed. Read them from any thread.
//  - Each list is ordered newest first, as the runtime orders every
//    namespace's versions: position 0 is the newest and .version is it.
//    Every version includes all versions after it in its list
//    (Zulat::Version::Includes), so a host that speaks version p also
//    speaks every later position.
//  - The API list holds 27 versions, "orv.version.version27" (id "27.0") at
//    position 0 down to "orv.version.version1" (id "1.0") at position 26.
//    The file-copy list holds 13, "nfc.version.version13" (id "13") at
//    position 0 down to "nfc.version.version1" (id "1") at position 12.
//    The names and ids are this stand-in's own; only their order matters.
#pragma once

#include "platform/zulat/TypeInfoLoader.h"

namespace Orv {

extern Zulat::NamespaceVersions officialVersions;

namespace Nfc {
extern Zulat::NamespaceVersions officialVersions;
} // namespace Nfc

} // namespace Orv
