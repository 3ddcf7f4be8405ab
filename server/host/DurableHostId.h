// The durable id of the machine this server runs on: the BIOS uuid of the
// kernel's DMI record, as lowercase 8-4-4-4-12 hex in record byte order. It
// is the owner id of the group databases and the mapping rows this server
// loads and the identity of its cleanup-index leases, so two servers sharing
// a datastore tell their groups apart by it.
//
// GetDurableHostId returns the id, or "" when the kernel record cannot be
// read (the failure is logged; nothing is cached, so the next call reads
// again). Callers must treat "" as unusable. Once read the id is cached for
// the life of the process. Safe from any thread: concurrent first calls
// agree on one text.
#pragma once

#include <string>

namespace TavServer {

std::string GetDurableHostId();

// The 8-4-4-4-12 text of 16 bytes.
std::string FormatDurableHostId(const unsigned char bytes[16]);

void ResetDurableHostIdForTest();

} // namespace TavServer
