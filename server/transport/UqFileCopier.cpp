#include "server/transport/UqFileCopier.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "server/transport/UqFileCopierOptions.h"
#include "server/transport/TransportKeys.h"
#include "shared/JoinableItem.h"
#include "shared/TavLogger.h"

using Kernix::Ref;
using Kernix::Service::Logger;

namespace TavTransport {

namespace {

Logger* L() { return TavLogger::TransportLog(); }

// A library status, or a failure when the fault point fires.
int Injected(int status, const Ref<Kernix::StressOption>& point)
{
   return status == UQ_STATUS_SUCCESS && Kernix::GetRandomStressOptionHit(point.get()) ? UQ_STATUS_FAILURE : status;
}

constexpr int kStatusEndOfData = 28;

std::string Trim(const std::string& s)
{
   size_t b = s.find_first_not_of(" \t\r");
   if (b == std::string::npos) {
      return "";
   }
   size_t e = s.find_last_not_of(" \t\r");
   return s.substr(b, e - b + 1);
}

// Text up to a "#" that is not inside double quotes.
std::string StripComment(const std::string& line)
{
   bool quoted = false;
   for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
         quoted = !quoted;
      } else if (line[i] == '#' && !quoted) {
         return line.substr(0, i);
      }
   }
   return line;
}

struct Block {
   uint64_t offset = 0;
   uint64_t length = 0;
   std::vector<uint8_t> data;
};

class UqFileCopier : public SubWorkflow {
public:
   explicit UqFileCopier(const UqFileCopyParams& p)
      : _p(p)
   {
      // A full block must never need pad bytes beyond the buffer.
      _bufferSize = std::max<uint64_t>(8, (p.bufferSize + 7) / 8 * 8);
   }

   void Run(Completion completion) override
   {
      _completion = std::move(completion);
      Log(L(), Logger::LEVEL_VERBOSE, "Beginning file copy workflow for fileKey '%1', collectionIndex '%2'", _p.pathKey,
          _p.index);
      Post([](UqFileCopier* self) { self->GetPathSize(); });
   }

   void Cancel(TavError error) override
   {
      std::lock_guard<std::mutex> g(_lock);
      if (!_canceled) {
         _canceled = true;
         _cancelError = error;
      }
   }

private:
   using Step = void (*)(UqFileCopier*);

   void Post(Step step)
   {
      Ref<UqFileCopier> self(this);
      ScheduleJoinableFunc([self, step] {
         TavError canceled;
         {
            std::lock_guard<std::mutex> g(self->_lock);
            if (self->_canceled) {
               canceled = self->_cancelError ? self->_cancelError : TavError::New().Comment("File copy canceled");
            }
         }
         if (canceled) {
            self->Fail(canceled);
            return;
         }
         step(self.get());
      });
   }

   struct Call {
      Ref<UqFileCopier> copier;
   };

   void GetPathSize()
   {
      auto* call = new Call{Ref<UqFileCopier>(this)};
      int rc = UqTransport_GetPeFileMetadataSize(_p.sync, &_p.pe, _p.pathKey, static_cast<uint32_t>(_p.index),
                                                 &UqFileCopier::OnPathSize, call);
      if (rc != UQ_STATUS_SUCCESS) {
         delete call; // a refused call never calls back
         Fail(
            TavError::NewUq(rc).Comment("Error getting path size for fileKey '%1', index '%2'", _p.pathKey, _p.index));
      }
   }

   static void OnPathSize(void* context, int status, const UqUuid*, UqTransportPeMetadataKey, uint32_t, uint64_t size)
   {
      std::unique_ptr<Call> c(static_cast<Call*>(context));
      UqFileCopier* self = c->copier.get();
      status = Injected(status, UqFileCopierOptions::errorsFailOnceUqMetadataPathSize);
      if (status != UQ_STATUS_SUCCESS) {
         self->Fail(TavError::NewUq(status).Comment("Error getting path size for fileKey '%1', index '%2'",
                                                    self->_p.pathKey, self->_p.index));
         return;
      }
      self->_name.assign(size, '\0');
      self->Post([](UqFileCopier* s) { s->GetPath(); });
   }

   void GetPath()
   {
      auto* call = new Call{Ref<UqFileCopier>(this)};
      _pathBuffer.assign(_name.size(), 0);
      int rc = UqTransport_ReadPeFileMetadata(_p.sync, &_p.pe, _p.pathKey, static_cast<uint32_t>(_p.index), 0,
                                              _pathBuffer.data(), _pathBuffer.size(), &UqFileCopier::OnPath, call);
      if (rc != UQ_STATUS_SUCCESS) {
         delete call; // a refused call never calls back
         Fail(TavError::NewUq(rc).Comment(
            "Error reading the path of metadata file, key type '%1', index '%2', error '%3'", _p.pathKey, _p.index,
            rc));
      }
   }

   static void OnPath(void* context, int status, const UqUuid*, UqTransportPeMetadataKey, uint32_t, uint64_t, void*,
                      uint64_t bytesRead)
   {
      std::unique_ptr<Call> c(static_cast<Call*>(context));
      UqFileCopier* self = c->copier.get();
      status = Injected(status, UqFileCopierOptions::errorsFailOnceUqMetadataPath);
      std::string path(reinterpret_cast<const char*>(self->_pathBuffer.data()),
                       std::min<uint64_t>(bytesRead, self->_pathBuffer.size()));
      path = path.substr(0, path.find('\0'));
      Log(L(), Logger::LEVEL_VERBOSE, "Read path '%1' for key '%2', index '%3'", path, self->_p.pathKey,
          self->_p.index);
      size_t slash = path.find_last_of('/');
      self->_name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (status != UQ_STATUS_SUCCESS) {
         self->Fail(TavError::NewUq(status).Comment(
            "Error reading the path of metadata file, key type '%1', index '%2', error '%3'", self->_p.pathKey,
            self->_p.index, status));
         return;
      }
      self->Post([](UqFileCopier* s) { s->GetSize(); });
   }

   void GetSize()
   {
      auto* call = new Call{Ref<UqFileCopier>(this)};
      int rc = UqTransport_GetPeFileMetadataSize(_p.sync, &_p.pe, _p.contentKey, static_cast<uint32_t>(_p.index),
                                                 &UqFileCopier::OnSize, call);
      if (rc != UQ_STATUS_SUCCESS) {
         delete call; // a refused call never calls back
         Fail(TavError::NewUq(rc).Comment("Error '%1' received when requesting size for key '%2', index '%3'", rc,
                                          _p.contentKey, _p.index));
      }
   }

   static void OnSize(void* context, int status, const UqUuid*, UqTransportPeMetadataKey, uint32_t, uint64_t size)
   {
      std::unique_ptr<Call> c(static_cast<Call*>(context));
      UqFileCopier* self = c->copier.get();
      status = Injected(status, UqFileCopierOptions::errorsFailOnceUqMetadataSize);
      if (status != UQ_STATUS_SUCCESS) {
         self->Fail(TavError::NewUq(status).Comment("Error '%1' received when requesting size for key '%2', index '%3'",
                                                    status, self->_p.contentKey, self->_p.index));
         return;
      }
      self->_fileSize = size;
      if (self->_p.reporter) {
         self->_p.reporter->UpdateExpectedBytes(size);
      }
      self->Post([](UqFileCopier* s) { s->ReadBlock(); });
   }

   void ReadBlock()
   {
      auto* call = new Call{Ref<UqFileCopier>(this)};
      _readBuffer.assign(_bufferSize, 0);
      int rc =
         UqTransport_ReadPeFileMetadata(_p.sync, &_p.pe, _p.contentKey, static_cast<uint32_t>(_p.index), _readOffset,
                                        _readBuffer.data(), _bufferSize, &UqFileCopier::OnBlock, call);
      if (rc != UQ_STATUS_SUCCESS) {
         delete call; // a refused call never calls back
         Fail(ReadError(rc));
      }
   }

   TavError ReadError(int status) const
   {
      return TavError::NewUq(status).Comment(
         "Error '%1' received when reading file for key '%2', index '%3', offset '%4'", status, _p.contentKey, _p.index,
         _readOffset);
   }

   static void OnBlock(void* context, int status, const UqUuid*, UqTransportPeMetadataKey, uint32_t, uint64_t offset,
                       void*, uint64_t bytesRead)
   {
      std::unique_ptr<Call> c(static_cast<Call*>(context));
      UqFileCopier* self = c->copier.get();
      status = Injected(status, UqFileCopierOptions::errorsFailOnceUqMetadataRead);
      if (status != UQ_STATUS_SUCCESS && status != kStatusEndOfData) {
         self->Fail(self->ReadError(status));
         return;
      }
      uint64_t n = std::min<uint64_t>(bytesRead, self->_bufferSize);
      if (n == 0 && self->_readOffset < self->_fileSize) {
         self->Fail(
            self->ReadError(status).Comment("The file ended at %1 of %2 bytes", self->_readOffset, self->_fileSize));
         return;
      }
      Block b;
      b.offset = offset;
      b.data = std::move(self->_readBuffer);
      b.data.resize(n);
      uint64_t pad = (8 - n % 8) % 8;
      if (pad != 0) {
         b.data.insert(b.data.end(), pad - 1, '#');
         b.data.push_back('\n');
         if (self->_p.reporter) {
            self->_p.reporter->UpdateExpectedBytes(pad);
         }
      }
      b.length = b.data.size();
      self->_p.digest->Update(b.data.data(), static_cast<uint32_t>(b.length));
      self->_blocks.push_back(std::move(b));
      self->_lastRead = n;
      self->Post([](UqFileCopier* s) { s->ReadCompleted(); });
   }

   void ReadCompleted()
   {
      if (_readOffset + _lastRead < _fileSize) {
         _readOffset += _lastRead;
         _lastRead = 0;
         ReadBlock();
         return;
      }
      if (_p.contentKey == 2) {
         TavError err = InjectDevices();
         if (err) {
            Fail(err.Comment("While injecting qcf"));
            return;
         }
      }
      _p.digest->Finalize();
      SendNext(true);
   }

   TavError InjectDevices()
   {
      std::string text;
      for (const auto& b : _blocks) {
         text.append(reinterpret_cast<const char*>(b.data.data()), b.data.size());
      }
      std::unordered_map<std::string, std::string> devices;
      TavError err = ReadQcfPathDevices(text, devices);
      if (err) {
         return err;
      }
      std::string lines;
      err = InjectRDID(devices, _p.diskMap, lines);
      if (err) {
         return err;
      }
      Log(L(), Logger::LEVEL_TRIVIA, "InjectRDID: Adding '%1' to the qcf", lines);
      _p.digest->Update(lines.data(), static_cast<uint32_t>(lines.size()));
      Block b;
      b.offset = _blocks.empty() ? 0 : _blocks.back().offset + _blocks.back().length;
      b.data.assign(lines.begin(), lines.end());
      b.length = b.data.size();
      if (_p.reporter) {
         _p.reporter->UpdateExpectedBytes(b.length);
      }
      _blocks.push_back(std::move(b));
      return TavError::NONE;
   }

   TavWireType::FileType FileType() const
   {
      switch (_p.pathKey) {
         case 1: return TavWireType::kFileNvram;
         case 3: return TavWireType::kFileQcf;
         default: return TavWireType::kFileOpaque;
      }
   }

   void SendNext(bool first)
   {
      if (_blocks.empty()) {
         Finish(TavError::NONE);
         return;
      }
      auto block = std::make_shared<Block>(std::move(_blocks.front()));
      _blocks.erase(_blocks.begin());
      bool last = _blocks.empty();
      Ref<UqFileCopier> self(this);
      _p.files->SendFileUpdate(FileType(), _name, _p.digest.get(), TavWireType::Region{block->offset, block->length},
                               last, block->data.data(), [self, block, first, last](TavError err) {
                                  const auto& point = first ? UqFileCopierOptions::errorsFailOnceUqMetadataSendUpdate1
                                                            : UqFileCopierOptions::errorsFailOnceUqMetadataSendUpdate2;
                                  if (!err && Kernix::GetRandomStressOptionHit(point.get())) {
                                     err = TavError::New().Comment("Synthesized error on the file update completion");
                                  }
                                  if (first && err && err.IsTavCode(TavErrorCode::FileExistsIdentical)) {
                                     Log(L(), Logger::LEVEL_VERBOSE,
                                         "Skipping further updates for config file '%1', file is identical",
                                         self->_name);
                                     self->Post([](UqFileCopier* s) { s->Finish(TavError::NONE); });
                                     return;
                                  }
                                  if (err) {
                                     self->Fail(err);
                                     return;
                                  }
                                  self->_bytesSent.fetch_add(block->length);
                                  if (self->_p.reporter) {
                                     self->_p.reporter->UpdateProcessedBytes(block->length, 0, false);
                                  }
                                  if (last) {
                                     self->Post([](UqFileCopier* s) { s->Finish(TavError::NONE); });
                                  } else {
                                     self->Post([](UqFileCopier* s) { s->SendNext(false); });
                                  }
                               });
   }

   void Fail(TavError err)
   {
      Log(L(), Logger::LEVEL_ERROR, "FileCopy for key '%1', index '%2' got error '%3'", _p.pathKey, _p.index,
          err.Summarize());
      Ref<UqFileCopier> self(this);
      ScheduleJoinableFunc([self, err] { self->Finish(err); });
   }

   void Finish(TavError status)
   {
      if (!_completion) {
         return;
      }
      _blocks.clear();
      Ref<KvMap> results(new KvMap());
      results->Set(Keys::kConfigBytesTransferred, std::to_string(_bytesSent.load()));
      Completion c = std::move(_completion);
      _completion = nullptr;
      Ref<UqFileCopier> keep(this);
      c(status, *results);
   }

   const UqFileCopyParams _p;
   uint64_t _bufferSize = 0;
   Completion _completion;
   std::mutex _lock;
   bool _canceled = false;
   TavError _cancelError;
   std::string _name;
   std::vector<uint8_t> _pathBuffer;
   std::vector<uint8_t> _readBuffer;
   uint64_t _fileSize = 0;
   uint64_t _readOffset = 0;
   uint64_t _lastRead = 0;
   std::vector<Block> _blocks;
   std::atomic<uint64_t> _bytesSent{0};
};

} // namespace

TavError ReadQcfPathDevices(const std::string& text, std::unordered_map<std::string, std::string>& devices)
{
   std::string all = text.substr(0, text.find('\0'));
   size_t pos = 0;
   size_t lineNo = 0;
   while (pos <= all.size()) {
      size_t nl = all.find('\n', pos);
      std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? all.size() + 1 : nl + 1;
      ++lineNo;
      line = Trim(StripComment(line));
      if (line.empty()) {
         continue;
      }
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
         return TavError::NewTav(TavErrorCode::InvalidArgument)
            .Comment("Invalid dictionary line %1: '%2'", lineNo, line);
      }
      std::string key = Trim(line.substr(0, eq));
      std::string value = Trim(line.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
         value = value.substr(1, value.size() - 2);
      }
      if (key.empty()) {
         return TavError::NewTav(TavErrorCode::InvalidArgument)
            .Comment("Invalid dictionary line %1: '%2'", lineNo, line);
      }
      if (value.size() > 4 && value.compare(value.size() - 4, 4, "zimg") == 0) {
         devices[key] = value;
      }
   }
   return TavError::NONE;
}

TavError InjectRDID(const std::unordered_map<std::string, std::string>& devices,
                    const std::unordered_map<std::string, std::string>& diskMap, std::string& lines)
{
   lines.clear();
   for (const auto& [key, path] : devices) {
      Log(L(), Logger::LEVEL_TRIVIA, "InjectRDID: found device '%1' => '%2'", key, path);
      auto it = diskMap.find(path);
      if (it == diskMap.end()) {
         Log(L(), Logger::LEVEL_VERBOSE, "No mapping of disk path '%1' to tav disk ID. Skipping.", path);
         continue;
      }
      size_t at = key.find(".fileName");
      if (at == std::string::npos) {
         return TavError::New().Comment("Unexpected device key '%1' => '%2'", key, path);
      }
      std::string k = key;
      k.replace(at, std::strlen(".fileName"), ".tav_filter.rdid");
      lines += k + " = \"" + it->second + "\"\n";
   }
   if (lines.empty()) {
      return TavError::New().Comment("No devices found in qcf!");
   }
   return TavError::NONE;
}

Ref<SyncWorkflow> CreateUqFileCopier(const UqFileCopyParams& params)
{
   return Ref<SyncWorkflow>(new UqFileCopier(params));
}

} // namespace TavTransport
