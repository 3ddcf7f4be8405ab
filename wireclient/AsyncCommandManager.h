// AsyncCommandManager: the command pipeline of one client connection.
//
// Hands out pooled commands with connection-unique ids (the first is 1),
// keeps a send queue and a receive queue ordered by id, writes queued
// commands in gathered batches with at most one write in flight, keeps up
// to maxRemoteCommands commands outstanding, reads responses through the
// stream's read-ahead cache, matches each response to its command by id and
// completes commands outside its lock.
//
// Failures: a failed batch write stores a fatal error; from then on every
// command, also a new one, fails with a copy of it (code 100). A read or
// protocol error fails every command held at that moment and stores
// nothing. A request that breaks its length limit fails alone.
//
// Threads: any thread may create and queue commands; stream completions and
// posted thread-pool tasks enter too. One lock guards the queues and the
// parse state; no completion runs while it is held, so a completion may
// queue the next command at once. Every asynchronous callback holds a
// reference to the pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/RankLockableObjectImpl.h"
#include "shared/TavWireProtocolClientStream.h"
#include "wireclient/AsyncCommand.h"
#include "wireclient/TavWireType.h"

class AsyncCommandManager : public Kernix::ObjectImpl {
public:
   struct CommandCompletion {
      AsyncCommand* command;
      TavError status;
   };

   AsyncCommandManager(TavWireProtocolClientStream* stream, TavWireType::WireProtocolClientConfig* config);
   AsyncCommandManager(const AsyncCommandManager&) = delete;
   AsyncCommandManager& operator=(const AsyncCommandManager&) = delete;

   // A new command with one reference, which QueueCommand hands to the
   // pipeline (or ReleaseCommand drops, for a command never queued).
   AsyncCommand* CreateAsyncCommand(uint32_t code, uint32_t payloadSize, uint64_t sessionId,
                                    uint64_t expectedResponseSize);
   void ReleaseCommand(AsyncCommand* command);
   // Takes over the command's reference. The completion runs exactly once,
   // on some thread, without the pipeline's lock; the command is valid
   // inside it and released after it returns.
   void QueueCommand(AsyncCommand* command, AsyncCommand::Completion completion);
   void EnableCompression(bool on);
   void FailAll(TavError err);
   void ProcessResponses();

   std::string DumpQueues();
   uint32_t LiveCommands() { return _pool->LiveCount(); }

protected:
   ~AsyncCommandManager() override;

private:
   void InsertAndSend(AsyncCommand* command);
   void SendCommandBatchLocked();
   void ReadAheadLocked();
   void ProcessResponsesLocked();
   TavError ShutdownCheckLocked();
   void OnSendCommandBatchComplete(TavError err, size_t bytes);
   void OnReadAheadComplete(TavError err, size_t bytes);
   void SendCommandComplete(TavError err, bool fatal);
   // Remembers that the command whose body the parser is reading completed
   // early, so that the rest of its body is dropped. Any other failed command
   // has left the receive queue and its late answer counts as unexpected, so
   // only the current command needs the mark.
   void NoteFailedLocked(uint32_t id);
   void PostFailAll(TavError err);
   void NoteCallbackTime(int64_t us);
   std::string DumpCommands(const std::vector<AsyncCommand*>& list) const;

   Kernix::Ref<RankLockableObjectImpl> _lock;
   Kernix::Ref<TavWireProtocolClientStream> _stream;
   Kernix::Ref<TavWireType::WireProtocolClientConfig> _config;
   std::atomic<uint32_t> _lastCommandId{0};
   Kernix::Ref<AsyncCommandPool> _pool;
   bool _currentFailed = false; // see NoteFailedLocked
   AsyncCommandSet _sendQueue;
   AsyncCommandSet _recvQueue;
   uint32_t _parseState = 0;
   TavWireResponseHeader _responseHeader{};
   uint64_t _needed = TavWire::kHeaderSize;
   uint8_t* _destination;
   AsyncCommand* _currentCommand = nullptr;
   std::vector<CommandCompletion> _completions;
   bool _readAheadInFlight = false;
   bool _compressionOn = false;
   bool _sendInFlight = false;
   TavError _fatalError;
   AsyncCommand::BufferList _buffers;
   std::vector<AsyncCommand*> _batch;
   std::atomic<uint32_t> _pendingSnapshots{0};
   std::atomic<int64_t> _cbTotal{0};
   std::atomic<int64_t> _cbCount{0};
   std::atomic<int64_t> _cbMin{INT64_MAX};
   std::atomic<int64_t> _cbMax{INT64_MIN};
};
