#include "server/wire/GroupClientHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/kernix/Stress.h"
#include "server/wire/GroupClientHandlerOptions.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

GroupClientHandler::GroupClientHandler(std::shared_ptr<ActiveGroup> group, uint64_t storedSessionId,
                                       std::string sessionIdFile)
   : _group(std::move(group)), _sessionIdFile(std::move(sessionIdFile)), _sessionId(storedSessionId)
{
}

uint64_t GroupClientHandler::SessionId() const
{
   std::lock_guard<std::mutex> g(_m);
   return _sessionId;
}

TavError GroupClientHandler::ValidateSessionId(uint64_t clientSessionId) const
{
   std::lock_guard<std::mutex> g(_m);
   if (_token == kTokenRemoved) {
      return TavError::NewTav(TavErrorCode::GroupRemoved).Comment("Group no longer registered here.");
   }
   const auto& stress = GroupClientHandlerOptions::errorsSessionID;
   if (clientSessionId != 0 && stress && Kernix::GetRandomStressOptionHit(stress)) {
      Kernix::Service::Log(TavLogger::MiscLog(), 3, "Stress-induced invalid session reply.");
      return TavError::NewTav(TavErrorCode::GroupRevoked).Comment("Stress induced by session.id.invalid");
   }
   if (_sessionId == 0 || clientSessionId == 0 || clientSessionId == _sessionId) {
      return TavError::NONE;
   }
   TavError err = TavError::NewTav(TavErrorCode::GroupRevoked);
   if (_sessionId > clientSessionId) {
      err.Comment("Got stale sessionID %1.  Server has moved on to %2.", clientSessionId, _sessionId);
   } else {
      err.Comment("Client sessionID (%1) ahead of servers (%2). Unacceptable.", clientSessionId, _sessionId);
   }
   return err;
}

TavError GroupClientHandler::ValidateSessionToken(uint64_t token) const
{
   std::lock_guard<std::mutex> g(_m);
   if (token == _token && _token != kTokenRemoved && _active) {
      return TavError::NONE;
   }
   if (_token == kTokenRemoved) {
      return TavError::NewTav(TavErrorCode::GroupRemoved)
         .Comment("Group no longer registered here.")
         .SetGroupID(_group->GroupId());
   }
   return TavError::NewTav(TavErrorCode::GroupRevoked)
      .Comment("Got stale sessionToken %1.  Server has moved on to %2.  (SessionID %3)", token, _token, _sessionId)
      .SetGroupID(_group->GroupId());
}

TavError GroupClientHandler::StoreSessionId(uint64_t id)
{
   if (_sessionIdFile.empty()) {
      return TavError::NONE;
   }
   const std::string tmp = _sessionIdFile + ".tmp";
   std::FILE* f = std::fopen(tmp.c_str(), "w");
   if (f == nullptr) {
      return TavError::NewErrno(errno).Comment("While storing the session id in %1", tmp);
   }
   bool ok = std::fprintf(f, "%llu\n", static_cast<unsigned long long>(id)) > 0;
   ok = std::fflush(f) == 0 && ok;
   ok = ::fsync(fileno(f)) == 0 && ok;
   ok = std::fclose(f) == 0 && ok;
   if (!ok || std::rename(tmp.c_str(), _sessionIdFile.c_str()) != 0) {
      return TavError::NewErrno(errno ? errno : EIO).Comment("While storing the session id in %1", _sessionIdFile);
   }
   return TavError::NONE;
}

void GroupClientHandler::DeactivateLocked()
{
   std::lock_guard<std::mutex> g(_m);
   if (_token == kTokenRemoved) {
      return;
   }
   if (_active) {
      _group->Deactivate();
      _active = false;
   }
   ++_token;
}

TavError GroupClientHandler::Connect(uint64_t clientSessionId, Session& out)
{
   RequestLockExclusive hold(_lock);
   TavError err = ValidateSessionId(clientSessionId);
   if (err) {
      return err;
   }
   bool active;
   {
      std::lock_guard<std::mutex> g(_m);
      active = _active;
   }
   if (clientSessionId == 0 && active) {
      Kernix::Service::Log(TavLogger::MiscLog(), 6, "Contention for group %1.  Disconnecting existing client.",
                           _group->GroupId());
      DeactivateLocked();
      active = false;
   }
   if (!active) {
      err = _group->Activate();
      if (err) {
         return err.Comment("Connecting to group %1", _group->GroupId());
      }
      std::lock_guard<std::mutex> g(_m);
      _active = true;
   }
   uint64_t sessionId;
   {
      std::lock_guard<std::mutex> g(_m);
      sessionId = clientSessionId == 0 ? _sessionId + 1 : (_sessionId == 0 ? clientSessionId : _sessionId);
   }
   if (clientSessionId == 0 || sessionId != SessionId()) {
      err = StoreSessionId(sessionId);
      if (err) {
         DeactivateLocked();
         return err.Comment("Connecting to group %1", _group->GroupId());
      }
   }
   std::lock_guard<std::mutex> g(_m);
   _sessionId = sessionId;
   ++_token;
   out.sessionId = _sessionId;
   out.token = _token;
   out.disks = _group->Disks();
   Kernix::Service::Log(TavLogger::MiscLog(), 5, "Session %1 connected to group %2", _sessionId, _group->GroupId());
   return TavError::NONE;
}

void GroupClientHandler::Disconnect(uint64_t token)
{
   RequestLockExclusive hold(_lock);
   {
      std::lock_guard<std::mutex> g(_m);
      if (token != _token || !_active) {
         return;
      }
      Kernix::Service::Log(TavLogger::MiscLog(), 5, "Session %1 disconnected from group %2", _sessionId,
                           _group->GroupId());
   }
   DeactivateLocked();
}

void GroupClientHandler::ClearSession()
{
   RequestLockExclusive hold(_lock);
   DeactivateLocked();
   std::lock_guard<std::mutex> g(_m);
   _token = kTokenRemoved;
}

TavError GroupClientHandler::StartInstance(uint64_t token, const std::string& label, uint64_t sequence,
                                           uint32_t numFiles, const std::vector<std::string>& diskIds)
{
   RequestLockExclusive hold(_lock);
   TavError err = ValidateSessionToken(token);
   if (err) {
      return err;
   }
   return _group->StartInstance(label, sequence, numFiles, diskIds).Comment("While starting instance %1", sequence);
}

TavError GroupClientHandler::Update(uint64_t token, const std::string& diskId, uint64_t offset, const uint8_t* data,
                                    uint32_t len)
{
   RequestLockShared hold(_lock, diskId);
   TavError err = ValidateSessionToken(token);
   if (err) {
      return err;
   }
   return _group->Write(diskId, offset, data, len);
}

TavError GroupClientHandler::Snapshot(uint64_t token, const std::string& diskId, uint32_t quiescedType,
                                      uint64_t bytesTransferred)
{
   RequestLockExclusive hold(_lock);
   TavError err = ValidateSessionToken(token);
   if (err) {
      return err;
   }
   return _group->SnapshotDisk(diskId, quiescedType, bytesTransferred);
}

TavError GroupClientHandler::WithGroup(uint64_t token, const std::string& diskId, bool exclusive,
                                       const std::function<TavError(ActiveGroup&)>& fn)
{
   if (exclusive) {
      RequestLockExclusive hold(_lock);
      TavError err = ValidateSessionToken(token);
      return err ? err : fn(*_group);
   }
   RequestLockShared hold(_lock, diskId);
   TavError err = ValidateSessionToken(token);
   return err ? err : fn(*_group);
}

} // namespace TavServer
