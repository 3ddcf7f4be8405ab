#include "server/wire/WireCommandTable.h"

#include <array>

#include "server/wire/DiskUpdates.h"
#include "server/wire/GroupCommands.h"
#include "server/wire/SessionCommands.h"
#include "shared/TavWireFormat.h"

namespace TavServer {

namespace {

using Q = WireQueue;
using G = GroupCommands;
using S = SessionCommands;

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr WireCommandRow Row(TavWireProtocolCommand code)
{
   switch (code) {
      // No request record: validation refuses them as unexpected.
      case TAV_WIRE_PROTOCOL_HANDSHAKE:
      case TAV_WIRE_PROTOCOL_TUNNEL_HANDSHAKE:
      case TAV_WIRE_PROTOCOL_TUNNEL_EX:
      case TAV_WIRE_PROTOCOL_THROUGHPUT_TEST: return {};
      case TAV_WIRE_PROTOCOL_INIT_SESSION: return {.answer = &S::InitSession, .namesGroup = true};
      case TAV_WIRE_PROTOCOL_LOGIN: return {.answer = &S::Login};
      case TAV_WIRE_PROTOCOL_FIND_SERVER: return {.answer = &S::FindServer, .namesGroup = true};
      case TAV_WIRE_PROTOCOL_REMOTE_TUNNEL: return {.answer = &S::RemoteTunnel, .lastRead = true};
      case TAV_WIRE_PROTOCOL_GET_SERVER_STATE: return {.answer = &G::GetServerState};
      case TAV_WIRE_PROTOCOL_REPLICA_START: return {.queue = Q::Consolidation, .answer = &G::ReplicaStart};
      case TAV_WIRE_PROTOCOL_REPLICA_UPDATE:
         return {.queue = Q::Inline, .take = &DiskUpdates::Handle, .diskPayload = true, .coalescedAnswer = true};
      case TAV_WIRE_PROTOCOL_REPLICA_BATCH_UPDATE:
         return {.queue = Q::Inline, .take = &DiskUpdates::Handle, .diskPayload = true};
      case TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT:
         return {.queue = Q::Consolidation, .answer = &G::ReplicaSnapshot, .endsInstance = true};
      case TAV_WIRE_PROTOCOL_REPLICA_CHECKSUM: return {.answer = &G::Checksum};
      case TAV_WIRE_PROTOCOL_REPLICA_GET_ALLOCATED: return {.answer = &G::GetAllocated};
      case TAV_WIRE_PROTOCOL_REPLICA_UNMAP: return {.answer = &DiskUpdates::Unmap};
      case TAV_WIRE_PROTOCOL_FULL_SYNC_START: return {.answer = &G::FullSyncStart};
      case TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE: return {.answer = &G::FullSyncComplete};
      case TAV_WIRE_PROTOCOL_UPDATE_GENERATION: return {.answer = &G::UpdateGeneration};
      case TAV_WIRE_PROTOCOL_EXTEND_DISK: return {.queue = Q::Consolidation, .answer = &G::ExtendDisk};
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE:
      case TAV_WIRE_PROTOCOL_TRANSFER_FILE_WITH_CHECKSUM: return {.answer = &G::TransferFile};
   }
   return {};
}
#pragma GCC diagnostic pop

constexpr size_t kRows = TavWire::kCommandCodes;

constexpr std::array<WireCommandRow, kRows + 1> Table()
{
   std::array<WireCommandRow, kRows + 1> table{};
   for (uint32_t code = 0; code < kRows; ++code) {
      table[code] = Row(static_cast<TavWireProtocolCommand>(code));
   }
   return table;
}

constexpr std::array<WireCommandRow, kRows + 1> kTable = Table();

// A command with a request record has exactly one handler, one without has
// none; a payload goes somewhere only for a command that has one.
constexpr bool RowsAgreeWithTheFormat()
{
   for (uint32_t code = 0; code <= kRows; ++code) {
      const WireCommandRow& row = kTable[code];
      const TavWire::CommandFormat& format = TavWire::FormatOf(code);
      const int handlers = (row.answer != nullptr ? 1 : 0) + (row.take != nullptr ? 1 : 0);
      if (handlers != (format.rule == TavWire::LengthRule::None ? 0 : 1)) {
         return false;
      }
      if (row.diskPayload && !format.split) {
         return false;
      }
   }
   return true;
}
static_assert(RowsAgreeWithTheFormat(), "each command with a request record has one handler, and no other has one");

} // namespace

const WireCommandRow& WireCommandTable::For(uint32_t code) { return kTable[code < kRows ? code : kRows]; }

} // namespace TavServer
