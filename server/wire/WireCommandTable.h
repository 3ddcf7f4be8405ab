// WireCommandTable: where the server runs each wire command, and what
// answers it.
//
// The wire format's table (TavWire::FormatOf) gives each command code its
// record and length rule; this table gives each code the server's side: the
// queue its handler runs on, the handler, and the few things the connection
// does differently for it. The connection reads, decodes and dispatches
// every request by its row and nothing else, so a command is added by adding
// its row here and its record's row there. A code without a row here does
// not build (a switch without default over every code), and neither does a
// row whose handler disagrees with the format: a command with a request
// record has exactly one handler, one without has none and is refused as
// unexpected by validation.
//
// Plain data; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "server/wire/TavWireRequest.h"

namespace TavServer {

class WireCommandContext;

// Where a handler runs.
enum class WireQueue : uint8_t {
   // On the IO thread whose read completed the request, while the next
   // header is read: the update path, which only issues writes.
   Inline,
   // In order with the instance and disk-set changes of every connection
   // (the consolidation work queue).
   Consolidation,
   // On the process thread pool.
   Pool,
};

struct WireCommandRow {
   WireQueue queue = WireQueue::Pool;
   // Answers the request before it returns; the connection then frees the
   // request and queues the answer (HeldAnswer).
   void (*answer)(WireCommandContext& connection, TavWireRequest& req) = nullptr;
   // Takes the request and answers it once its work completes
   // (SendResponseAndFreeRequest).
   void (*take)(WireCommandContext& connection, std::unique_ptr<TavWireRequest> req) = nullptr;
   // The record begins with the id of the group the request is for (the log
   // context's group before the connection has one).
   bool namesGroup = false;
   // The payload is written to the disk whose id begins the record: it
   // waits for IO memory under that disk, and for that disk's datastore.
   // Otherwise it waits under the group, for the datastore of the group's
   // configuration files.
   bool diskPayload = false;
   // Answers wait to leave together with others of their kind.
   bool coalescedAnswer = false;
   // Nothing more is read after it.
   bool lastRead = false;
   // Ends an instance's data: what the connection's pools grew meanwhile
   // goes back.
   bool endsInstance = false;
};

class WireCommandTable {
public:
   // The row of a command code; for a code that is no command, the row of
   // a refused one (thread pool, no handler).
   static const WireCommandRow& For(uint32_t code);
};

} // namespace TavServer
