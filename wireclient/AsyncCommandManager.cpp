/*
 * Pipelines commands over one client stream and matches responses to them by command id. A queued
 * command waits in _sendQueue, moves to _recvQueue when it is framed into a batch write, and
 * leaves that queue when its response has been read or it is failed. One write and one read-ahead
 * can be in flight at a time, and the completion of each starts the next step. Methods ending in
 * Locked run with _lock held, while command completions run with it released, so a completion may
 * queue more commands. Whichever path takes a command out of a queue then finishes and releases
 * it, which keeps the release to one per command.
 */
#include "wireclient/AsyncCommandManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/kernix/Logger.h"
#include "platform/kernix/ThreadPool.h"
#include "platform/kernix/Time.h"
#include "shared/TavLogger.h"
#include "shared/TavCompressor.h"

using Kernix::Ref;
using Kernix::Service::Log;
using Kernix::System::ScopedLock;

namespace {

Kernix::Service::Logger* L() { return TavLogger::WireProtocolClientLog(); }

void Post(std::function<void()> f) { Kernix::System::GetThreadPool()->Queue(std::move(f)); }

} // namespace

AsyncCommandManager::AsyncCommandManager(TavWireProtocolClientStream* stream,
                                         TavWireType::WireProtocolClientConfig* config)
   : _lock(new RankLockableObjectImpl()),
     _stream(stream),
     _config(config),
     _pool(new AsyncCommandPool(config->commandStoreSize)),
     _destination(reinterpret_cast<uint8_t*>(&_responseHeader))
{
   _completions.reserve(config->maxRemoteCommands / 4);
   _buffers.reserve(2 * config->maxPacketsPerCommand);
   _batch.reserve(2);
}

AsyncCommandManager::~AsyncCommandManager()
{
   // The queues are intrusive, so clearing them only unlinks the commands. No completion runs here
   // and no reference is dropped.
   _sendQueue.clear();
   _recvQueue.clear();
}

AsyncCommand* AsyncCommandManager::CreateAsyncCommand(uint32_t code, uint32_t payloadSize, uint64_t sessionId,
                                                      uint64_t expectedResponseSize)
{
   // fetch_add returns the old value, hence the + 1: with 41 stored, this command gets 42. The id
   // is also the key by which its response is found.
   uint32_t id = _lastCommandId.fetch_add(1) + 1;
   AsyncCommand* cmd = _pool->Create(code, payloadSize, id, sessionId, expectedResponseSize);
   // This reference travels with the command through the queues and is given up by ReleaseCommand
   // after the completion has run.
   cmd->IncRef();
   return cmd;
}

void AsyncCommandManager::ReleaseCommand(AsyncCommand* command) { command->DecRef(); }

void AsyncCommandManager::EnableCompression(bool on)
{
   // Affects commands queued from now on; QueueCommand reads the flag once for each command.
   ScopedLock g(*_lock);
   _compressionOn = on;
}

void AsyncCommandManager::QueueCommand(AsyncCommand* command, AsyncCommand::Completion completion)
{
   command->SetCompletion(std::move(completion));
   command->ClearFinished();
   TavError err = command->PreValidate();
   if (err) {
      // The failure is delivered from a pool task, so the completion does not run inside the
      // caller's QueueCommand. The Ref keeps the manager alive until the task has run.
      Ref<AsyncCommandManager> self(this);
      Post([self, command, err]() {
         command->FinishAsyncCommand(err);
         self->ReleaseCommand(command);
      });
      return;
   }
   bool compress;
   {
      ScopedLock g(*_lock);
      compress = _compressionOn && command->IsCompressionSupported();
   }
   if (compress) {
      Ref<AsyncCommandManager> self(this);
      // Compression has to come before InsertAndSend, because a command may be framed as soon as
      // it is in the queue. The command enters the queue only when the compressor callback runs,
      // so one queued later may be sent earlier.
      TavShared::RequestCompressor([self, command](TavShared::TavCompressor* c) {
         command->CompressPayload(c);
         self->InsertAndSend(command);
      });
      return;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Putting command %1 in queue for group %2", command->ToString(),
       _stream->GetGroupId());
   if (command->GetCommandCode() == TAV_WIRE_PROTOCOL_REPLICA_START) {
      uint32_t disks;
      // The count sits at byte 76 of the payload; memcpy reads it without needing that address to
      // be aligned.
      std::memcpy(&disks, command->GetRequestBuffer() + 76, sizeof(disks));
      _pendingSnapshots = disks;
   } else if (command->GetCommandCode() == TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT) {
      // fetch_sub returns the value before the subtraction, so 1 marks the last snapshot. With a
      // count of 3 the calls see 3, 2 and 1, and the third one logs the statistics.
      if (_pendingSnapshots.fetch_sub(1) == 1 &&
          TavLogger::StatsLog()->IsEnabled(Kernix::Service::Logger::LEVEL_INFO)) {
         int64_t count = _cbCount;
         std::string stats;
         // Kept apart because the average below divides by count. With a total of 10 us over 4
         // callbacks it prints 2.50.
         if (count == 0) {
            stats = Kernix::ASPrint("ReaderStats[%1]: None", "completionlat");
         } else {
            char avg[32];
            std::snprintf(avg, sizeof(avg), "%.2f", static_cast<double>(_cbTotal.load()) / static_cast<double>(count));
            stats =
               Kernix::ASPrint("[%1(%2)]: %3, %4, %5 us", "completionlat", count, _cbMin.load(), avg, _cbMax.load());
         }
         Log(TavLogger::StatsLog(), Kernix::Service::Logger::LEVEL_INFO, "Async command stats for group %1: %2",
             _stream->GetGroupId(), stats);
      }
   }
   InsertAndSend(command);
}

void AsyncCommandManager::InsertAndSend(AsyncCommand* command)
{
   ScopedLock g(*_lock);
   _sendQueue.insert(*command);
   SendCommandBatchLocked();
}

TavError AsyncCommandManager::ShutdownCheckLocked()
{
   if (!_fatalError) {
      return TavError::NONE;
   }
   // The code and comment are put on a Dup of the error, not on the _fatalError member itself.
   TavError err = TavError::Dup(_fatalError);
   err.SetCode(TavErrorCode::HostConnectError);
   err.Comment("AsyncCommandManager received a fatal error");
   return err;
}

void AsyncCommandManager::PostFailAll(TavError err)
{
   // Callers hold _lock, whereas FailAll must run completions without it, so the work goes to a
   // pool task. The Ref keeps the manager alive until then.
   Ref<AsyncCommandManager> self(this);
   Post([self, err]() { self->FailAll(err); });
}

void AsyncCommandManager::SendCommandBatchLocked()
{
   uint32_t maxRemote = _config->maxRemoteCommands;
   if (_sendInFlight || _recvQueue.size() >= maxRemote || _sendQueue.empty()) {
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "Not sending new command (sendq: %1, recvq: %2, _sendInFlight: %3)", _sendQueue.size(), _recvQueue.size(),
          _sendInFlight);
      return;
   }
   if (TavError err = ShutdownCheckLocked()) {
      PostFailAll(err);
      return;
   }
   // Until OnSendCommandBatchComplete clears this flag, _batch and _buffers belong to the write in
   // flight. The early return above stops a second batch from changing them, which is also why
   // SendCommandComplete can walk _batch without the lock.
   _sendInFlight = true;
   uint32_t maxPackets = _config->maxPacketsPerCommand;
   uint32_t total = 0;
   TavError err;
   AsyncCommand* failed = nullptr;
   // Another command is taken only while maxPackets more buffers fit within twice that number.
   // With maxPackets 4, a list of 4 buffers still admits a command (4 + 4 <= 8), but one of 5 ends
   // the batch.
   while (!_sendQueue.empty() && _buffers.size() + maxPackets <= 2 * size_t{maxPackets}) {
      AsyncCommand& cmd = *_sendQueue.begin();
      // A command has a single set hook, so it must leave _sendQueue before it can join
      // _recvQueue. It joins before the write starts, so that even a response arriving ahead of
      // the write's completion finds it.
      _sendQueue.erase(_sendQueue.begin());
      _recvQueue.insert(cmd);
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Queuing command %1 for send", cmd.ToString());
      err = cmd.CollectMbufs(_buffers, total);
      if (err) {
         failed = &cmd;
         break;
      }
      // The batch needs its own reference: the response may be handled, and the command released,
      // before the write completion uses this pointer.
      cmd.IncRef();
      _batch.push_back(&cmd);
   }
   // The failing command is in _recvQueue but not in _batch, so only the earlier ones have a batch
   // reference to return. All of them are still in _recvQueue, where the posted FailAll finds
   // them.
   if (err) {
      err.Comment("On collecting mbufs for command %1", failed->GetCommandString());
      _sendInFlight = false;
      for (AsyncCommand* c : _batch) {
         c->DecRef();
      }
      _batch.clear();
      _buffers.clear();
      PostFailAll(err);
      return;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Batch write of %1 commands, %2 iovs, bytes: %3, group %4",
       DumpCommands(_batch), _buffers.size(), total, _stream->GetGroupId());
   Ref<AsyncCommandManager> self(this);
   _stream->AsyncWrite(_buffers, [self](TavError e, size_t n) { self->OnSendCommandBatchComplete(e, n); });
   // Equal sizes mean nothing was outstanding before this batch, so no earlier command is keeping
   // reads going and one is started here. With 5 already waiting and 2 sent, the sizes are 7 and 2
   // and nothing is done. ProcessResponsesLocked may drop the lock for a while, so no state
   // checked earlier should be relied on after it.
   if (_batch.size() == _recvQueue.size()) {
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1 command left to receive, start pending read",
          _recvQueue.size());
      ProcessResponsesLocked();
   }
}

void AsyncCommandManager::OnSendCommandBatchComplete(TavError err, size_t)
{
   // Runs before the lock is taken, since it calls send notices and, on error, completions.
   SendCommandComplete(err, true);
   ScopedLock g(*_lock);
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Send completed %1 commands with %2", DumpCommands(_batch),
       err.Summarize());
   std::vector<AsyncCommand*> batch;
   batch.swap(_batch);
   _batch.reserve(2);
   _buffers.clear();
   _sendInFlight = false;
   // The batch's references go last, after every use of its pointers.
   for (AsyncCommand* c : batch) {
      c->DecRef();
   }
   // Commands queued during the write were only inserted. This sends them, and it must follow the
   // clearing of _sendInFlight or it would return at once.
   SendCommandBatchLocked();
}

void AsyncCommandManager::SendCommandComplete(TavError err, bool fatal)
{
   // The send notice is given after a failed write too, ahead of the completions below.
   for (AsyncCommand* c : _batch) {
      c->SendComplete();
   }
   if (!err) {
      return;
   }
   std::vector<AsyncCommand*> aside;
   {
      ScopedLock g(*_lock);
      err.Comment("On sending %1 commands to remote site", _batch.size());
      if (fatal && !_fatalError) {
         _fatalError = err;
      }
      for (AsyncCommand* c : _batch) {
         NoteFailedLocked(c->GetCommandId());
         auto it = _recvQueue.find(c->GetCommandId());
         // A command missing from _recvQueue has already been answered or failed by another path.
         // Finishing only those found here avoids a second release.
         if (it != _recvQueue.end()) {
            _recvQueue.erase(it);
            aside.push_back(c);
         }
      }
   }
   for (AsyncCommand* c : aside) {
      c->FinishAsyncCommand(err);
      ReleaseCommand(c);
   }
   if (fatal) {
      FailAll(err);
   }
}

void AsyncCommandManager::NoteFailedLocked(uint32_t id)
{
   // Matters only when the failed command's body is partly read. The flag makes the parser discard
   // the rest while still counting it, so that the next header is read from the right position.
   if (_parseState == 1 && _currentCommand != nullptr && _currentCommand->GetCommandId() == id) {
      _currentFailed = true;
   }
}

void AsyncCommandManager::ReadAheadLocked()
{
   if (TavError err = ShutdownCheckLocked()) {
      PostFailAll(err);
      return;
   }
   // The pending read's completion processes the responses again, so a second request is not
   // needed.
   if (_readAheadInFlight) {
      return;
   }
   _readAheadInFlight = true;
   Ref<AsyncCommandManager> self(this);
   _stream->AsyncReadAhead([self](TavError e, size_t n) { self->OnReadAheadComplete(e, n); });
}

void AsyncCommandManager::OnReadAheadComplete(TavError err, size_t bytes)
{
   ScopedLock g(*_lock);
   _readAheadInFlight = false;
   if (err) {
      err.Comment("On reading ahead from stream");
      PostFailAll(err);
      return;
   }
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Got %1 new bytes in the cache", bytes);
   ProcessResponsesLocked();
}

void AsyncCommandManager::ProcessResponses()
{
   ScopedLock g(*_lock);
   ProcessResponsesLocked();
}

void AsyncCommandManager::ProcessResponsesLocked()
{
   uint64_t cached = _stream->GetCachedBytes();
   Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Processing responses, q: %1, cached: %2, needed: %3, state: %4",
       _recvQueue.size(), cached, _needed, _parseState);
   // There is nothing to do when no command waits and no body is half read. With a read-ahead
   // pending, its completion calls back into this method.
   if ((_recvQueue.empty() && _parseState == 0) || _readAheadInFlight) {
      return;
   }
   // A half-read body keeps the loop going even with an empty _recvQueue, because a failed command
   // has left the queue while its remaining bytes are still to be drained.
   while (!_recvQueue.empty() || _parseState == 1) {
      cached = _stream->GetCachedBytes();
      if (_parseState == 0) {
         // A header is taken only when it is complete; a partial one stays in the cache until more
         // bytes arrive.
         if (cached < TavWire::kHeaderSize) {
            break;
         }
         if (TavError err = _stream->ReadCache(&_responseHeader, TavWire::kHeaderSize)) {
            err.Comment("On reading response data from cache");
            PostFailAll(err);
            return;
         }
         Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
             "Got response header for commandID (%1), remaining in cache: %2", _responseHeader.commandId,
             _stream->GetCachedBytes());
         // The lookup is by id, so responses may arrive in a different order from the requests.
         auto it = _recvQueue.find(_responseHeader.commandId);
         if (it == _recvQueue.end()) {
            TavError err = TavError::New();
            err.Comment("Received unexpected command response");
            PostFailAll(err);
            return;
         }
         AsyncCommand* cmd = &*it;
         if (TavError err = cmd->SetResponseHeader(_responseHeader)) {
            PostFailAll(err);
            return;
         }
         uint8_t* body = nullptr;
         if (_responseHeader.code == static_cast<uint32_t>(TavWireProtocolResult::Success)) {
            if (_responseHeader.length != 0) {
               body = cmd->GetResponseBuffer(_responseHeader.length);
            }
         } else {
            body = cmd->GetErrorResponseBuffer(_responseHeader.length);
         }
         if (body != nullptr) {
            Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Command (%1) has payload of %2, reading it now",
                cmd->ToString(), _responseHeader.length);
            _parseState = 1;
            _needed = _responseHeader.length;
            _destination = body;
            _currentCommand = cmd;
            _currentFailed = false;
            // Holds the command while its body arrives in pieces, as FailAll or a failed send may
            // release it in between.
            cmd->IncRef();
         } else {
            Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA,
                "Preparing to complete command (%1) without payload, cache remaining: %2", cmd->ToString(),
                _stream->GetCachedBytes());
            _recvQueue.erase(it);
            _completions.push_back({cmd, TavError::NONE});
         }
      } else {
         // Bodies are taken as they arrive, so a body larger than the stream's
         // cache still gets through.
         if (cached == 0) {
            break;
         }
         // For a body of 10000 bytes with 4096 cached, n is 4096 and _needed falls to 5904; later
         // passes take the rest.
         uint64_t n = std::min(cached, _needed);
         const bool failed = _currentFailed;
         TavError err;
         if (failed) {
            // Completed already: its buffers may be gone, so the bytes are dropped.
            std::vector<uint8_t> sink(n);
            err = _stream->ReadCache(sink.data(), n);
         } else {
            err = _stream->ReadCache(_destination, n);
            _destination += n;
         }
         if (err) {
            err.Comment("On reading response data from cache");
            PostFailAll(err);
            return;
         }
         _needed -= n;
         if (_needed == 0) {
            // A failed command was already unlinked and finished elsewhere, so only the body
            // reference remains to be dropped for it.
            if (!failed) {
               _recvQueue.erase(_recvQueue.iterator_to(*_currentCommand));
               _completions.push_back({_currentCommand, TavError::NONE});
            }
            _currentCommand->DecRef();
            _currentCommand = nullptr;
            _parseState = 0;
            _needed = TavWire::kHeaderSize;
            _destination = reinterpret_cast<uint8_t*>(&_responseHeader);
         }
      }
   }
   if (!_completions.empty()) {
      std::vector<AsyncCommand*> done;
      for (auto& c : _completions) {
         done.push_back(c.command);
      }
      Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "ProcessResponses found %1 commands to complete: %2",
          _completions.size(), DumpCommands(done));
   }
   if (!_recvQueue.empty() || _parseState == 1) {
      if (_stream->GetCachedBytes() < (_parseState == 0 ? TavWire::kHeaderSize : 1)) {
         Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Not enough cached bytes, reading some. Has: %1, need: %2",
             _stream->GetCachedBytes(), _needed);
      }
      // Requested before the completions run, so the stream can go on reading while callbacks are
      // busy.
      ReadAheadLocked();
   }
   if (_completions.empty()) {
      return;
   }
   std::vector<CommandCompletion> completions;
   // The list is moved to a local first, because another thread may enter and fill _completions
   // while the lock is released below.
   completions.swap(_completions);
   _completions.reserve(_config->maxRemoteCommands / 4);
   {
      Kernix::System::ScopedUnlock u(*_lock);
      for (CommandCompletion& c : completions) {
         Log(L(), Kernix::Service::Logger::LEVEL_TRIVIA, "Finishing command %1 with %2", c.command->ToString(),
             c.status.Summarize());
         uint64_t start = Kernix::System::GetMonotonicTime();
         c.command->FinishAsyncCommand(c.status);
         NoteCallbackTime(static_cast<int64_t>(Kernix::System::GetMonotonicTime() - start));
         ReleaseCommand(c.command);
      }
   }
   // Answered commands make room under the outstanding limit.
   if (!_sendQueue.empty()) {
      SendCommandBatchLocked();
   }
}

void AsyncCommandManager::NoteCallbackTime(int64_t us)
{
   _cbCount.fetch_add(1);
   _cbTotal.fetch_add(us);
   int64_t cur = _cbMin.load();
   // A failed exchange reloads cur, so the loop ends once another thread has stored a lower value.
   // With cur 50 and us 30, if 20 gets in first, 30 < 20 is false and 20 stays. The maximum works
   // the same way in reverse.
   while (us < cur && !_cbMin.compare_exchange_weak(cur, us)) {}
   cur = _cbMax.load();
   while (us > cur && !_cbMax.compare_exchange_weak(cur, us)) {}
}

void AsyncCommandManager::FailAll(TavError err)
{
   std::vector<AsyncCommand*> sent;
   std::vector<AsyncCommand*> outstanding;
   {
      ScopedLock g(*_lock);
      // Pointers are collected and both queues emptied under one lock, so no other path can find
      // these commands afterwards. They are then finished without the lock, those from _sendQueue
      // first. Commands already moved to _completions are not touched and keep their own result.
      for (AsyncCommand& c : _recvQueue) {
         NoteFailedLocked(c.GetCommandId());
         outstanding.push_back(&c);
      }
      for (AsyncCommand& c : _sendQueue) {
         sent.push_back(&c);
      }
      _recvQueue.clear();
      _sendQueue.clear();
   }
   for (auto* list : {&sent, &outstanding}) {
      for (AsyncCommand* c : *list) {
         c->FinishAsyncCommand(TavError::Dup(err));
         ReleaseCommand(c);
      }
   }
}

std::string AsyncCommandManager::DumpCommands(const std::vector<AsyncCommand*>& list) const
{
   std::string out;
   for (AsyncCommand* c : list) {
      out += '(';
      out += c->ToString();
      out += ')';
   }
   return "[" + out + "]";
}

std::string AsyncCommandManager::DumpQueues()
{
   // Held while the strings are built, since the collected pointers carry no reference of their
   // own.
   ScopedLock g(*_lock);
   std::vector<AsyncCommand*> s, r;
   for (AsyncCommand& c : _sendQueue) {
      s.push_back(&c);
   }
   for (AsyncCommand& c : _recvQueue) {
      r.push_back(&c);
   }
   std::string sq = DumpCommands(s);
   std::string rq = DumpCommands(r);
   // substr strips the outer brackets added by DumpCommands: "[(a)(b)]" becomes "(a)(b)", and "[]"
   // becomes an empty string.
   return Kernix::ASPrint("sndq: [%1], rcvq: [%2]", sq.substr(1, sq.size() - 2), rq.substr(1, rq.size() - 2));
}
