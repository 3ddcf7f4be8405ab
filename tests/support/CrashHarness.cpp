#include "tests/support/CrashHarness.h"

#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/parvlib/ParvLib.h"
#include "platform/zulat/Format.h"
#include "server/db/DistDb.h"
#include "server/db/MappingDb.h"
#include "server/storage/FileSystemDisk.h"
#include "shared/Path.h"
#include "shared/StressRegisterer.h"
#include "shared/TavWireProtocolResult.h"
#include "tests/support/GroupImageClient.h"
#include "tests/support/RawWireClient.h"
#include "tests/support/SoapTestClient.h"
#include "tests/support/KelpdSim.h"
#include "tests/support/TavTestSupport.h"
#include "tests/support/TavdProcess.h"
#include "tests/support/TempGroup.h"
#include "tests/support/TestManagementService.h"
#include "tests/support/TempHostLayout.h"
#include "tests/support/WireFrames.h"
#include "types/TavReplica.h"

namespace TavTest {

namespace {

using namespace WireTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kGroupId = "crash-group-1";
// The datastore the group starts on, set at the start of each cycle: the
// distributed storage's XRA kind for a promotion, which needs it.
std::string gHome = "ds1";
constexpr const char* kXraDatastore = "qarn:xra1";
const std::vector<std::string> kDisks = {"disk-a", "disk-b"};
constexpr uint64_t kDiskSize = 2u << 20;
constexpr uint64_t kExtendedSize = 3u << 20;
constexpr uint64_t kSector = 512;
constexpr uint32_t kFullSyncChunk = 32 * 1024;
constexpr uint32_t kQcfType = 0;
constexpr uint32_t kNvramType = 2;
constexpr const char* kCrashLine = "STRESS: Crashing at ";

// ---- what the source was told ---------------------------------------------

struct DiskModel {
   std::vector<uint8_t> acked;     // every acknowledged write applied
   std::vector<uint8_t> uncertain; // one flag per sector: a write was in flight at the crash
   bool fullSyncDone = false;      // FULL_SYNC_COMPLETE was acknowledged
   bool capacityKnown = true;      // no extension was in flight at the crash
   // A call on one of the disk's own files was refused: the server may no
   // longer trust its content and ask for a full sync again.
   bool callRefused = false;
};

struct FileModel {
   uint32_t type = 0;
   std::string identifier;
   std::string content;
};

struct InstanceModel {
   enum State { kOpen, kMaybe, kComplete };
   uint64_t seq = 0;
   std::string label;
   State state = kOpen;
   std::map<std::string, std::vector<uint8_t>> sealed; // disk -> its bytes when its snapshot was sent
   // disk -> its sectors of unknown content then (writes refused or cut)
   std::map<std::string, std::vector<uint8_t>> sealedUncertain;
   std::vector<FileModel> files;
};

struct Model {
   std::map<std::string, DiskModel> disks;
   std::vector<InstanceModel> instances;
   uint64_t lastSeq = 0;
};

void MarkUncertain(DiskModel& d, uint64_t offset, uint64_t length)
{
   const uint64_t end = std::min<uint64_t>(offset + length, d.uncertain.size() * kSector);
   for (uint64_t s = offset / kSector; s * kSector < end; ++s) {
      d.uncertain[s] = 1;
   }
}

void Apply(DiskModel& d, uint64_t offset, const std::vector<uint8_t>& data)
{
   if (offset + data.size() > d.acked.size()) {
      d.acked.resize(offset + data.size());
      d.uncertain.resize(d.acked.size() / kSector);
   }
   std::memcpy(d.acked.data() + offset, data.data(), data.size());
}

void Grow(DiskModel& d, uint64_t size)
{
   if (size > d.acked.size()) {
      d.acked.resize(size);
      d.uncertain.resize(size / kSector);
   }
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n)
{
   std::vector<uint8_t> v(n);
   // Runs of equal bytes, so that compression has something to do.
   for (size_t i = 0; i < n;) {
      const uint8_t b = static_cast<uint8_t>(rng());
      const size_t run = 1 + rng() % 64;
      for (size_t k = 0; k < run && i < n; ++k, ++i) {
         v[i] = b;
      }
   }
   return v;
}

// ---- the source -----------------------------------------------------------

// One request of a pipelined burst and what its answer means to the model.
struct Request {
   std::vector<uint8_t> frame;
   uint32_t commandId = 0;
   std::function<void()> onDone;    // answered with success
   std::function<void()> onUnknown; // the server died before answering
   // Answered with a failure; unset, the failure is a finding.
   std::function<void(const Response&)> onRefused;
};

class Source {
public:
   // A server that has already ended (a crash point may end it at any
   // moment) leaves the source dead from the start, not a throw.
   Source(int port, Model& model, std::vector<std::string>& failures)
      : _m(model),
        _failures(failures)
   {
      try {
         _c = std::make_unique<RawWireClient>(port, 30);
      } catch (const std::runtime_error& e) {
         _dead = true;
         _why = e.what();
      }
   }

   bool Dead() const { return _dead; }
   // A refused request is no finding but recorded in `into` (a cycle with a
   // refused system call), and Refused tells that one came.
   void TolerateRefusals(std::vector<std::string>& into) { _refusals = &into; }
   bool Refused() const { return _refused; }
   // Why the connection failed, once Dead.
   const std::string& Why() const { return _why; }

   bool Open(uint64_t sessionId = 0)
   {
      uint32_t code = 0;
      if (!TryOpen(sessionId, code)) {
         return false;
      }
      if (code != 0) {
         Finding("INIT_SESSION answered " + std::to_string(code) + " " + _refusal);
         return false;
      }
      return true;
   }

   // INIT_SESSION, its answer's code in code (0: the session is open);
   // false when the server died first.
   bool TryOpen(uint64_t sessionId, uint32_t& code)
   {
      if (_dead) {
         return false;
      }
      const auto hs = Handshake();
      if (!_c->Send(hs.data(), hs.size())) {
         return Die();
      }
      TavWireHandshakeResponse r{};
      if (!_c->Read(&r, sizeof(r))) {
         return Die();
      }
      Response init;
      if (!Call(TAV_WIRE_PROTOCOL_INIT_SESSION, InitSessionBody(kGroupId), init, sessionId)) {
         return false;
      }
      code = init.header.code;
      if (code != 0) {
         _refusal = init.Message();
      } else {
         _session = init.header.sessionId;
      }
      return true;
   }

   // One request, one answer; false when the server died first.
   bool Call(uint32_t command, const std::vector<uint8_t>& body, Response& out, uint64_t session = ~uint64_t{0})
   {
      if (_dead) {
         return false;
      }
      const uint32_t id = _nextId++;
      const auto f = Frame(command, id, session == ~uint64_t{0} ? _session : session, body);
      if (!_c->Send(f.data(), f.size())) {
         return Die();
      }
      if (!ReadResponse(out)) {
         return Die();
      }
      return true;
   }

   // A request whose failure is a finding; true when it succeeded.
   bool Expect(uint32_t command, const std::vector<uint8_t>& body, const char* what)
   {
      Response r;
      if (!Call(command, body, r)) {
         return false;
      }
      if (r.header.code != 0) {
         Finding(std::string(what) + " answered " + std::to_string(r.header.code) + " " + r.Message());
         return false;
      }
      return true;
   }

   uint32_t NextId() { return _nextId++; }
   uint64_t SessionId() const { return _session; }

   // Sends every request at once from a sender thread and reads the answers
   // as they come; false when the server died before answering them all.
   bool Pipeline(std::vector<Request>& requests)
   {
      if (_dead) {
         for (auto& r : requests) {
            r.onUnknown();
         }
         return false;
      }
      std::map<uint32_t, Request*> pending;
      std::vector<uint8_t> stream;
      for (auto& r : requests) {
         pending[r.commandId] = &r;
         stream.insert(stream.end(), r.frame.begin(), r.frame.end());
      }
      std::thread sender([&] { _c->Send(stream.data(), stream.size()); });
      bool ok = true;
      while (!pending.empty()) {
         Response r;
         if (!ReadResponse(r)) {
            ok = false;
            break;
         }
         auto it = pending.find(r.header.commandId);
         if (it == pending.end()) {
            _failures.push_back("an answer to command " + std::to_string(r.header.commandId) + " nobody sent");
            continue;
         }
         if (r.header.code == 0) {
            it->second->onDone();
         } else if (it->second->onRefused) {
            it->second->onRefused(r);
         } else {
            Finding("an update answered " + std::to_string(r.header.code) + " " + r.Message());
            it->second->onUnknown();
         }
         pending.erase(it);
      }
      // A server that died leaves the sender failing, not blocked.
      sender.join();
      for (auto& [id, r] : pending) {
         r->onUnknown();
      }
      // A source whose update was refused goes no further on that disk.
      return ok ? !(_refusals != nullptr && _refused) : Die();
   }

   Request Update(const std::string& disk, uint64_t offset, std::vector<uint8_t> data, bool compress)
   {
      Request r;
      r.commandId = NextId();
      r.frame =
         Frame(TAV_WIRE_PROTOCOL_REPLICA_UPDATE, r.commandId, _session, UpdateBody(disk, offset, data, compress));
      DiskModel* d = &_m.disks[disk];
      auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
      r.onDone = [d, offset, bytes] { Apply(*d, offset, *bytes); };
      r.onUnknown = [d, offset, bytes] { MarkUncertain(*d, offset, bytes->size()); };
      return r;
   }

private:
   void Finding(const std::string& what)
   {
      if (_refusals != nullptr) {
         _refusals->push_back(what);
         _refused = true;
      } else {
         _failures.push_back(what);
      }
   }
   bool ReadResponse(Response& r)
   {
      if (!_c->Read(&r.header, sizeof(r.header))) {
         return false;
      }
      r.body.resize(r.header.length);
      return r.header.length == 0 || _c->Read(r.body.data(), r.body.size());
   }
   bool Die()
   {
      // A stream that merely ended leaves an older error here.
      _why = std::strerror(errno);
      _dead = true;
      return false;
   }

   std::unique_ptr<RawWireClient> _c;
   Model& _m;
   std::vector<std::string>& _failures;
   uint64_t _session = 0;
   uint32_t _nextId = 1;
   bool _dead = false;
   std::string _why;
   std::string _refusal; // the message of the last refused INIT_SESSION
   std::vector<std::string>* _refusals = nullptr;
   bool _refused = false;
};

template <class T>
std::vector<uint8_t> Body(const T& rec)
{
   std::vector<uint8_t> out;
   Append(out, rec);
   return out;
}

std::vector<uint8_t> StartBody(const std::string& label, uint64_t seq, uint32_t files)
{
   auto body = ReplicaStartBody(label, seq, kDisks);
   reinterpret_cast<TavWireReplicaStartRequest*>(body.data())->numFiles = files;
   return body;
}

std::vector<uint8_t> FileBody(uint64_t seq, const FileModel& f, size_t from, size_t to)
{
   TavWireTransferFileRequest r{};
   r.instanceSequence = seq;
   r.fileType = f.type;
   r.offset = from;
   r.endOfFile = to == f.content.size() ? 1 : 0;
   r.dataLength = static_cast<uint32_t>(to - from);
   r.uncompressedLength = r.dataLength;
   TavWire::FillIdField(r.fileName, sizeof(r.fileName), f.identifier);
   std::vector<uint8_t> out = Body(r);
   out.insert(out.end(), f.content.begin() + static_cast<long>(from), f.content.begin() + static_cast<long>(to));
   return out;
}

// ---- the traffic ------------------------------------------------------------

class Traffic {
public:
   Traffic(Source& source, Model& model, uint32_t seed, std::function<void(CrashPhase)> onPhase)
      : _s(source),
        _m(model),
        _rng(seed),
        _onPhase(std::move(onPhase))
   {}

   // Runs the phases in order up to last; stops at the first the server
   // does not survive. Returns the phase it died in, or nothing.
   std::optional<CrashPhase> Run(CrashPhase last = CrashPhase::kAfterExtension)
   {
      using P = CrashPhase;
      const std::pair<P, bool (Traffic::*)()> phases[] = {
         {P::kFullSync, &Traffic::FullSync},
         {P::kDelta, &Traffic::Delta},
         {P::kConfigFile, &Traffic::ConfigFiles},
         {P::kInstanceCompletion, &Traffic::Complete},
         {P::kSecondInstance, &Traffic::SecondInstance},
         {P::kDiskExtension, &Traffic::Extend},
         {P::kAfterExtension, &Traffic::AfterExtension},
      };
      for (const auto& [phase, run] : phases) {
         _onPhase(phase);
         if (!(this->*run)()) {
            // A refused request is a finding of its own; the traffic stops.
            return _s.Dead() ? std::optional<CrashPhase>(phase) : std::nullopt;
         }
         if (phase == last) {
            break;
         }
      }
      return std::nullopt;
   }

   // An instance with no writes; false when refused or the server died.
   bool Probe(const std::string& label) { return StartAndWrite(label, 0, 0, kDiskSize) && Snapshots(); }

   // One more complete instance, with one configuration file; false when
   // the server died in it (or refused it).
   bool Instance(const std::string& label)
   {
      return StartAndWrite(label, 1, 16, kDiskSize) &&
             SendFile(_m.instances.back(), {kQcfType, "vm.qcf", Text(2500)}, 1) && Snapshots();
   }

private:
   bool FullSync()
   {
      for (const auto& d : kDisks) {
         if (!_s.Expect(TAV_WIRE_PROTOCOL_FULL_SYNC_START, FullSyncStart(d), "FULL_SYNC_START")) {
            return false;
         }
      }
      std::vector<Request> updates;
      for (uint64_t off = 0; off < kDiskSize; off += kFullSyncChunk) {
         for (const auto& d : kDisks) {
            updates.push_back(_s.Update(d, off, RandomBytes(_rng, kFullSyncChunk), off % (3 * kFullSyncChunk) == 0));
         }
      }
      if (!_s.Pipeline(updates)) {
         return false;
      }
      for (const auto& d : kDisks) {
         TavWireFullSyncCompleteRequest done{};
         TavWire::FillIdField(done.diskId, sizeof(done.diskId), d);
         done.bytesTransferred = kDiskSize;
         if (!_s.Expect(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, Body(done), "FULL_SYNC_COMPLETE")) {
            return false;
         }
         _m.disks[d].fullSyncDone = true;
      }
      return true;
   }

   // REPLICA_START of a new instance, then random writes into both disks.
   bool StartAndWrite(const std::string& label, uint32_t files, uint32_t writes, uint64_t limit)
   {
      InstanceModel inst;
      inst.seq = ++_m.lastSeq;
      inst.label = label;
      _m.instances.push_back(inst);
      if (!_s.Expect(TAV_WIRE_PROTOCOL_REPLICA_START, StartBody(label, inst.seq, files), "REPLICA_START")) {
         return false;
      }
      // Writes in flight together never overlap (a source sends each changed
      // block once), so the order the server applies them in does not matter.
      constexpr uint64_t kSlot = 32 * 1024;
      std::vector<uint64_t> slots(limit / kSlot);
      for (size_t i = 0; i < slots.size(); ++i) {
         slots[i] = i * kSlot;
      }
      std::vector<Request> updates;
      for (const auto& d : kDisks) {
         std::shuffle(slots.begin(), slots.end(), _rng);
         for (uint32_t i = 0; i < writes / kDisks.size() && i < slots.size(); ++i) {
            const uint64_t length = 4096u * (1 + _rng() % 8);
            const uint64_t offset = slots[i] + 4096u * (_rng() % ((kSlot - length) / 4096 + 1));
            updates.push_back(_s.Update(d, offset, RandomBytes(_rng, length), i % 2 == 1));
         }
      }
      std::shuffle(updates.begin(), updates.end(), _rng);
      return _s.Pipeline(updates);
   }

   bool Delta() { return StartAndWrite("inst-1", 2, 48, kDiskSize); }

   bool SendFile(InstanceModel& inst, FileModel f, size_t pieces)
   {
      inst.files.push_back(f);
      const size_t step = (f.content.size() + pieces - 1) / pieces;
      for (size_t from = 0; from < f.content.size(); from += step) {
         const size_t to = std::min(f.content.size(), from + step);
         if (!_s.Expect(TAV_WIRE_PROTOCOL_TRANSFER_FILE, FileBody(inst.seq, f, from, to), "TRANSFER_FILE")) {
            return false;
         }
      }
      return true;
   }

   // A machine's configuration of about n bytes, whole lines that name
   // both disks (an image of the instance is made from it).
   std::string Text(size_t n)
   {
      std::string s;
      for (size_t i = 0; i < kDisks.size(); ++i) {
         const std::string slot = "scsi0:" + std::to_string(i);
         s += slot + ".fileName = \"/protected/" + kDisks[i] + ".kdisk\"\n" + slot + ".tav_filter.rdid = \"" +
              kDisks[i] + "\"\n";
      }
      while (s.size() < n) {
         s += "key" + std::to_string(_rng() % 100000) + " = \"" + std::to_string(_rng()) + "\"\n";
      }
      return s;
   }

   bool ConfigFiles()
   {
      InstanceModel& inst = _m.instances.back();
      return SendFile(inst, {kQcfType, "vm.qcf", Text(6000)}, 2) &&
             SendFile(inst, {kNvramType, "vm.nvram", Text(3000)}, 1);
   }

   // One snapshot per disk, the last of which completes the instance.
   bool Snapshots()
   {
      InstanceModel& inst = _m.instances.back();
      for (size_t i = 0; i < kDisks.size(); ++i) {
         const std::string& d = kDisks[i];
         inst.sealed[d] = _m.disks[d].acked;
         inst.sealedUncertain[d] = _m.disks[d].uncertain;
         if (i + 1 == kDisks.size()) {
            inst.state = InstanceModel::kMaybe;
         }
         if (!_s.Expect(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, SnapshotBody(d), "REPLICA_SNAPSHOT")) {
            return false;
         }
      }
      inst.state = InstanceModel::kComplete;
      return true;
   }

   bool Complete() { return Snapshots(); }

   bool SecondInstance() { return Instance("inst-2"); }

   bool Extend()
   {
      TavWireExtendDiskRequest r{};
      r.diskCount = static_cast<uint32_t>(kDisks.size());
      std::vector<uint8_t> body = Body(r);
      for (const auto& d : kDisks) {
         TavWireExtendDiskEntry e{};
         TavWire::FillIdField(e.diskId, sizeof(e.diskId), d);
         e.newSizeBytes = kExtendedSize;
         Append(body, e);
         _m.disks[d].capacityKnown = false;
      }
      if (!_s.Expect(TAV_WIRE_PROTOCOL_EXTEND_DISK, body, "EXTEND_DISK")) {
         return false;
      }
      for (const auto& d : kDisks) {
         Grow(_m.disks[d], kExtendedSize);
         _m.disks[d].capacityKnown = true;
      }
      return true;
   }

   bool AfterExtension() { return StartAndWrite("inst-3", 0, 24, kExtendedSize) && Snapshots(); }

   static std::vector<uint8_t> FullSyncStart(const std::string& disk)
   {
      TavWireFullSyncStartRequest r{};
      TavWire::FillIdField(r.diskId, sizeof(r.diskId), disk);
      return Body(r);
   }

   Source& _s;
   Model& _m;
   std::mt19937 _rng;
   std::function<void(CrashPhase)> _onPhase;
};

// ---- the checks -------------------------------------------------------------

// Rows read with plain SQLite, the way any tool would read the file.
class Sql {
public:
   // lockFree: read without taking the file's locks (a look that must
   // never make the server's writes wait, at the price of a read that may
   // fail or be stale while the server writes).
   explicit Sql(const std::string& file, bool lockFree = false)
   {
      const std::string name = lockFree ? "file:" + file + "?immutable=1" : file;
      const int flags = SQLITE_OPEN_READONLY | (lockFree ? SQLITE_OPEN_URI : 0);
      if (sqlite3_open_v2(name.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
         _error = sqlite3_errmsg(_db);
      }
   }
   ~Sql() { sqlite3_close(_db); }
   const std::string& Error() const { return _error; }

   // Every row of the query as texts (NULL as "").
   std::vector<std::vector<std::string>> Rows(const std::string& query)
   {
      std::vector<std::vector<std::string>> out;
      sqlite3_stmt* st = nullptr;
      if (!_error.empty() || sqlite3_prepare_v2(_db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
         _error = _error.empty() ? sqlite3_errmsg(_db) : _error;
         return out;
      }
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
         std::vector<std::string> row;
         for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const auto* t = sqlite3_column_text(st, i);
            row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
         }
         out.push_back(std::move(row));
      }
      if (rc != SQLITE_DONE) {
         _error = sqlite3_errmsg(_db);
      }
      sqlite3_finalize(st);
      return out;
   }

private:
   sqlite3* _db = nullptr;
   std::string _error;
};

bool IsSqliteFile(const std::filesystem::path& p)
{
   char head[16] = {};
   FILE* f = std::fopen(p.c_str(), "rb");
   if (f == nullptr) {
      return false;
   }
   const size_t n = std::fread(head, 1, sizeof(head), f);
   std::fclose(f);
   return n == sizeof(head) && std::memcmp(head, "SQLite format 3", 16) == 0;
}

// The bytes of a disk as the link named by basename reads them, through
// its parents; empty (with why) when it cannot be read.
std::vector<uint8_t> ReadLink(const Path& dir, const std::string& basename, std::string& why)
{
   Kernix::Ref<TavServer::FileSystemDisk> disk;
   TavError err = TavServer::FileSystemDisk::Open(dir.Join(basename), PARVLIB_OPEN_READ_ONLY, disk);
   if (err) {
      why = "cannot open " + basename + ": " + err.Summarize();
      return {};
   }
   std::vector<uint8_t> out(disk->GetDiskLength());
   std::promise<TavError> done;
   disk->AsyncRead(0, static_cast<uint32_t>(out.size()), out.data(), [&done](const TavError& e) { done.set_value(e); });
   err = done.get_future().get();
   TavError closed = disk->Close();
   if (err || closed) {
      why = "cannot read " + basename + ": " + (err ? err : closed).Summarize();
      return {};
   }
   return out;
}

// The first byte where actual differs from expected outside the uncertain
// sectors, over their common length; -1 when none.
int64_t FirstDifference(const std::vector<uint8_t>& expected, const std::vector<uint8_t>* uncertain,
                        const std::vector<uint8_t>& actual)
{
   const size_t n = std::min(expected.size(), actual.size());
   for (size_t s = 0; s * kSector < n; ++s) {
      if (uncertain != nullptr && s < uncertain->size() && (*uncertain)[s]) {
         continue;
      }
      const size_t from = s * kSector, len = std::min<size_t>(kSector, n - from);
      if (std::memcmp(expected.data() + from, actual.data() + from, len) != 0) {
         for (size_t i = from; i < from + len; ++i) {
            if (expected[i] != actual[i]) {
               return static_cast<int64_t>(i);
            }
         }
      }
   }
   return -1;
}

// The extent and map files a disk descriptor names.
std::vector<std::string> DescriptorFiles(const std::string& descriptor)
{
   std::vector<std::string> files;
   std::istringstream lines(ReadFile(descriptor));
   for (std::string line; std::getline(lines, line);) {
      for (const char* key : {"extent = \"", "map = \""}) {
         if (line.rfind(key, 0) == 0 && line.size() > std::strlen(key) + 1 && line.back() == '"') {
            files.push_back(line.substr(std::strlen(key), line.size() - std::strlen(key) - 1));
         }
      }
   }
   return files;
}

class Checker {
public:
   Checker(const TempHostLayout& host, const TempGroup& group, const Model& model, bool pruning,
           std::vector<std::string>& failures)
      : _host(host),
        _group(group),
        _m(model),
        _pruning(pruning),
        _f(failures)
   {}

   void All()
   {
      Integrity();
      std::vector<std::string> before = _f;
      Rows();
      if (_f.size() == before.size()) {
         Instances();
         RunningPoints();
         Strays(_pruning);
      }
   }

   void Integrity()
   {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(_host.Root(), ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
         if (!it->is_regular_file() || !IsSqliteFile(it->path())) {
            continue;
         }
         Sql db(it->path());
         auto rows = db.Rows("PRAGMA integrity_check");
         if (!db.Error().empty() || rows.size() != 1 || rows[0][0] != "ok") {
            std::string what = db.Error();
            for (const auto& r : rows) {
               what += " " + r[0];
            }
            _f.push_back("integrity_check of " + it->path().string() + ":" + what);
         }
         const std::string journal = it->path().string() + "-journal";
         if (TavTest::IsHotJournal(journal)) {
            _f.push_back(journal + " is left after a clean stop");
         }
         if (std::filesystem::exists(it->path().string() + "-wal")) {
            _f.push_back(it->path().string() + "-wal is left after a clean stop");
         }
      }
   }

   void Rows()
   {
      const DbGroupInfo g = _group.GroupRow();
      if (g.currentInstanceKey.Valid() && g.currentDisksRemaining == 0 && g.currentFilesRemaining == 0) {
         _f.push_back("the current instance has nothing left to wait for but was not completed");
      }
      if (g.currentDisksRemaining < 0 || g.currentFilesRemaining < 0) {
         _f.push_back("the remaining counters went negative: disks " + std::to_string(g.currentDisksRemaining) +
                      ", files " + std::to_string(g.currentFilesRemaining));
      }
      for (const auto& d : kDisks) {
         const DbDiskInfo row = _group.DiskRow(d);
         if (row.tempInstanceKey.Valid()) {
            _f.push_back(d + " still has a half-made instance after activation");
         }
         if (_m.disks.at(d).fullSyncDone && row.fullSync && !_m.disks.at(d).callRefused) {
            _f.push_back(d + " is in a full sync although its completion was acknowledged");
         }
      }
   }

   void Instances()
   {
      Sql db(_group.GroupDbPath());
      std::map<std::string, const InstanceModel*> byLabel;
      for (const auto& i : _m.instances) {
         byLabel[i.label] = &i;
      }
      std::set<std::string> complete;
      std::set<std::string> kept;
      for (const DbGroupInstance& gi : _group.Instances()) {
         if (!gi.completionTime.IsSet()) {
            continue;
         }
         complete.insert(gi.instanceLabel);
         if (gi.isPruned) {
            // Its prune was begun: its disk instances may be merged into the
            // next instance's already, and the next prune finishes it.
            if (!_pruning) {
               _f.push_back("instance " + gi.instanceLabel + " is marked pruned in a group that keeps everything");
            }
            continue;
         }
         kept.insert(gi.instanceLabel);
         auto it = byLabel.find(gi.instanceLabel);
         if (it == byLabel.end() || it->second->state == InstanceModel::kOpen) {
            _f.push_back("instance " + gi.instanceLabel + " is complete though its last snapshot was never sent");
            continue;
         }
         const InstanceModel& inst = *it->second;
         const std::string key = std::to_string(gi.groupInstanceKey.value);
         for (const auto& d : kDisks) {
            auto links = db.Rows("SELECT basename, isComplete, diskInstanceKey FROM DiskInstance WHERE "
                                 "groupInstanceKey = " +
                                 key + " AND diskID = '" + d + "'");
            if (links.size() != 1 || links[0][1] != "1") {
               _f.push_back("instance " + inst.label + " has " + std::to_string(links.size()) +
                            " complete disk instances of " + d);
               continue;
            }
            std::string basename = links[0][0];
            if (_pruning && !std::filesystem::exists(DiskDir(d).Join(basename).FullPath())) {
               // The parent's prune was cut short after its combine took
               // this instance's links into the parent's file and before
               // the rows were relinked: finishing it gives this instance
               // the parent's file, which already reads as this instance.
               auto merged = db.Rows("SELECT d.basename FROM DiskInstance d JOIN GroupInstance g ON "
                                     "g.groupInstanceKey = d.groupInstanceKey WHERE g.isPruned = 1 AND "
                                     "d.prunePhase IN (0, 1, 2) AND d.childInstanceKey = " +
                                     links[0][2]);
               if (merged.size() == 1) {
                  basename = merged[0][0];
               }
            }
            std::string why;
            const auto bytes = ReadLink(DiskDir(d), basename, why);
            if (!why.empty()) {
               _f.push_back("instance " + inst.label + ": " + why);
               continue;
            }
            const auto mask = inst.sealedUncertain.find(d);
            const int64_t at =
               FirstDifference(inst.sealed.at(d), mask == inst.sealedUncertain.end() ? nullptr : &mask->second, bytes);
            if (at >= 0 || bytes.size() < inst.sealed.at(d).size()) {
               _f.push_back("instance " + inst.label + " of " + d + " differs from what was sent at byte " +
                            std::to_string(at) + " (" + std::to_string(bytes.size()) + " bytes read)");
            }
         }
         auto files =
            db.Rows("SELECT f.identifier, f.basename, f.isComplete FROM ReplicatedFile f JOIN GroupInstanceFile g ON "
                    "g.fileKey = f.fileKey WHERE g.groupInstanceKey = " +
                    key);
         if (files.size() != inst.files.size()) {
            _f.push_back("instance " + inst.label + " lists " + std::to_string(files.size()) + " files, " +
                         std::to_string(inst.files.size()) + " were sent");
         }
         for (const auto& f : files) {
            auto sent = std::find_if(inst.files.begin(), inst.files.end(),
                                     [&](const FileModel& m) { return m.identifier == f[0]; });
            const std::string content = ReadFile(ConfigDir().Join(f[1]).FullPath());
            if (f[2] != "1" || sent == inst.files.end() || content != sent->content) {
               _f.push_back("file " + f[0] + " of instance " + inst.label + " is not what was sent (" +
                            std::to_string(content.size()) + " bytes)");
            }
         }
      }
      // The newest acknowledged instance the group keeps, in the order sent.
      size_t newestKept = 0;
      for (size_t n = 0; n < _m.instances.size(); ++n) {
         const InstanceModel& i = _m.instances[n];
         if (i.state != InstanceModel::kOpen && kept.count(i.label) != 0) {
            newestKept = n + 1;
         }
      }
      for (size_t n = 0; n < _m.instances.size(); ++n) {
         const InstanceModel& i = _m.instances[n];
         if (i.state != InstanceModel::kComplete || complete.count(i.label) != 0) {
            continue;
         }
         // The group keeps its newest instance only: an older one may go
         // once a newer acknowledged one is kept, never the newest.
         if (_pruning && n + 1 < newestKept) {
            continue;
         }
         _f.push_back("instance " + i.label + " was acknowledged complete but is not");
      }
      if (!db.Error().empty()) {
         _f.push_back("reading the group database: " + db.Error());
      }
   }

   void RunningPoints()
   {
      for (const auto& d : kDisks) {
         const DbDiskInfo row = _group.DiskRow(d);
         Sql db(_group.GroupDbPath());
         auto top = db.Rows("SELECT basename FROM DiskInstance WHERE diskInstanceKey = " +
                            std::to_string(row.currentInstanceKey.value));
         if (top.size() != 1) {
            _f.push_back(d + " has no current instance row");
            continue;
         }
         std::string why;
         const auto bytes = ReadLink(DiskDir(d), top[0][0], why);
         if (!why.empty()) {
            _f.push_back(d + " running point: " + why);
            continue;
         }
         const DiskModel& m = _m.disks.at(d);
         const int64_t at = FirstDifference(m.acked, &m.uncertain, bytes);
         if (at >= 0) {
            _f.push_back(d + " running point lost an acknowledged write at byte " + std::to_string(at));
         }
         if (m.capacityKnown && bytes.size() != m.acked.size()) {
            _f.push_back(d + " running point is " + std::to_string(bytes.size()) + " bytes, " +
                         std::to_string(m.acked.size()) + " were acknowledged");
         }
      }
   }

   // With pendingPrunes, the copy-on-write node of a combine that a kill
   // cut short is no stray while its prune is still to be finished (still
   // marked, the merge not recorded): finishing it runs the combine again,
   // which takes the node over and removes it.
   void Strays(bool pendingPrunes)
   {
      Sql db(_group.GroupDbPath());
      for (const auto& d : kDisks) {
         std::set<std::string> named;
         std::set<std::string> combining;
         if (pendingPrunes) {
            for (const auto& r : db.Rows("SELECT d.basename FROM DiskInstance d JOIN GroupInstance g ON "
                                         "g.groupInstanceKey = d.groupInstanceKey WHERE g.isPruned = 1 AND "
                                         "d.prunePhase = 0 AND d.diskID = '" +
                                         d + "'")) {
               combining.insert(r[0].substr(0, r[0].size() - std::strlen(".zimg")));
            }
         }
         // A promoted instance's disk is named by its promotedName.
         for (const auto& r : db.Rows("SELECT basename FROM DiskInstance WHERE diskID = '" + d +
                                      "' UNION ALL SELECT promotedName FROM DiskInstance WHERE diskID = '" + d +
                                      "' AND promotedName IS NOT NULL")) {
            const std::string stem = r[0].substr(0, r[0].size() - std::strlen(".zimg"));
            named.insert({r[0], stem + "-sparse.zimg", stem + "-map.zimg"});
            // A descriptor may name data files of another stem (an extended
            // copy that took the disk's place keeps its own).
            for (const std::string& file : DescriptorFiles(DiskDir(d).Join(r[0]).FullPath())) {
               named.insert(file);
            }
         }
         NoStrays(DiskDir(d).FullPath(), d, named, combining);
      }
      // The database keeps its rollback journal beside it between
      // transactions; whether one is left hot is checked apart.
      // The group's recovery file is named by none either; its temporary
      // file a failed write left is emptied by the next write.
      std::set<std::string> named = {DistDb::GroupDbFileName, std::string(DistDb::GroupDbFileName) + "-journal",
                                     std::string("tavgrp.") + kGroupId + ".txt",
                                     std::string("tavgrp_") + kGroupId + ".temp.txt"};
      for (const auto& r : db.Rows("SELECT basename FROM ReplicatedFile")) {
         named.insert(r[0]);
      }
      NoStrays(ConfigDir().FullPath(), "", named, {});
   }

   // Once the server had a prune pass after the restart: no instance is
   // left marked pruned or half merged, and the group keeps its newest
   // instance only. Empty when that holds, else what does not.
   std::string PrunesFinished()
   {
      Sql db(_group.GroupDbPath());
      auto marked = db.Rows("SELECT count(*) FROM GroupInstance WHERE isPruned = 1");
      auto merging = db.Rows("SELECT count(*) FROM DiskInstance WHERE prunePhase != 0");
      auto complete = db.Rows("SELECT count(*) FROM GroupInstance WHERE completionTime IS NOT NULL");
      if (!db.Error().empty()) {
         return "reading the group database: " + db.Error();
      }
      if (marked[0][0] != "0" || merging[0][0] != "0" || complete[0][0] != "1") {
         return marked[0][0] + " instances marked pruned, " + merging[0][0] + " disk instances mid-prune, " +
                complete[0][0] + " complete instances (1 kept)";
      }
      return "";
   }

private:
   // Disks of all names share one folder: a file belongs to a disk when its
   // name carries the disk's id.
   void NoStrays(const std::string& dir, const std::string& disk, const std::set<std::string>& named,
                 const std::set<std::string>& combining)
   {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
         const std::string name = e.path().filename().string();
         if (!disk.empty() && name.find(disk) == std::string::npos) {
            continue;
         }
         if (named.count(name) != 0 || IsCowNode(name, combining)) {
            continue;
         }
         _f.push_back("no row names " + e.path().string());
      }
   }

   // "<stem>-cow<16 hex digits>.zimg" of one of the stems.
   static bool IsCowNode(const std::string& name, const std::set<std::string>& stems)
   {
      for (const std::string& stem : stems) {
         const std::string head = stem + "-cow";
         if (name.size() == head.size() + 16 + 5 && name.rfind(head, 0) == 0 &&
             name.compare(name.size() - 5, 5, ".zimg") == 0 &&
             std::all_of(name.begin() + static_cast<long>(head.size()), name.end() - 5,
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
            return true;
         }
      }
      return false;
   }

   Path DiskDir(const std::string& d) const
   {
      const DbDiskInfo row = _group.DiskRow(d);
      return Path(row.dsPath, row.relPath);
   }
   Path ConfigDir() const
   {
      const DbGroupInfo g = _group.GroupRow();
      return Path(g.configDirDsPath, g.configDirRelPath);
   }

public:
private:
   const TempHostLayout& _host;
   const TempGroup& _group;
   const Model& _m;
   const bool _pruning;
   std::vector<std::string>& _f;
};

// What a restart alone leaves, before any session: every instance the
// group lists opens through the paths the instance query gives and reads
// what the source sealed in it. With pruning, no prune is left unfinished
// either (a listed instance's file may be merged into its parent's until it
// is). Returns how many instances were listed.
size_t CheckListedInstances(TestManagementService& mgmt, const TempGroup& group, const Model& m, bool pruning,
                            std::vector<std::string>& f)
{
   if (!mgmt.Login()) {
      f.push_back("before any session: the management service cannot log in");
      return 0;
   }
   Kernix::Ref<Tav::Replica::InstanceQuerySpecEx> spec(new Tav::Replica::InstanceQuerySpecEx());
   spec->offset = 0;
   spec->limit = 1000;
   SoapTestClient::Answer a = mgmt.Client().Call<Tav::Replica::ReplicationGroup>(
      std::string("Tav.Replica.Group.") + kGroupId, "getInstancesEx", {Kernix::Ref<Zulat::Any>(spec.get())});
   auto* result = dynamic_cast<Tav::Replica::InstanceQueryResultEx*>(a.result.get());
   if (!a.fault.empty() || result == nullptr) {
      f.push_back("before any session: the instance query failed (" + a.fault + ")");
      return 0;
   }
   std::map<std::string, const InstanceModel*> byLabel;
   for (const auto& i : m.instances) {
      byLabel[i.label] = &i;
   }
   size_t listed = 0;
   for (const auto& inst :
        result->instances ? result->instances->items : std::vector<Kernix::Ref<Tav::Replica::GroupInstanceDataEx>>()) {
      ++listed;
      auto it = byLabel.find(inst->key);
      if (it == byLabel.end() || it->second->state == InstanceModel::kOpen) {
         f.push_back("before any session: instance " + inst->key +
                     " is listed though its last snapshot was never sent");
         continue;
      }
      size_t disks = 0;
      for (const auto& vm : inst->virtualMachines ? inst->virtualMachines->items
                                                  : std::vector<Kernix::Ref<Tav::Replica::VirtualMachineInstance>>()) {
         for (const auto& d : vm->disks ? vm->disks->items : std::vector<Kernix::Ref<Tav::Replica::DiskInstance>>()) {
            ++disks;
            const std::string disk = d->id ? d->id->id : std::string();
            const Path p = Path::FromLocation(d->id ? d->id->location.get() : nullptr);
            if (!p.IsValid()) {
               f.push_back("before any session: instance " + inst->key + " names no file for " + disk);
               continue;
            }
            std::string why;
            const auto bytes = ReadLink(p.Dirname(), p.Basename(), why);
            if (!why.empty()) {
               f.push_back("before any session: instance " + inst->key + " of " + disk + ": " + why);
               continue;
            }
            auto sealed = it->second->sealed.find(disk);
            if (sealed == it->second->sealed.end()) {
               continue;
            }
            const int64_t at = FirstDifference(sealed->second, nullptr, bytes);
            if (at >= 0 || bytes.size() < sealed->second.size()) {
               f.push_back("before any session: instance " + inst->key + " of " + disk +
                           " differs from what was sent at byte " + std::to_string(at));
            }
         }
      }
      if (disks != kDisks.size()) {
         f.push_back("before any session: instance " + inst->key + " lists " + std::to_string(disks) + " disks");
      }
   }
   // No row names a file that is not there: not a half-made instance's
   // redo log, nor a file a prune already removed.
   {
      Sql db(group.GroupDbPath());
      for (const auto& d : kDisks) {
         const DbDiskInfo row = group.DiskRow(d);
         const Path dir(row.dsPath, row.relPath);
         for (const auto& r :
              db.Rows("SELECT basename FROM DiskInstance WHERE diskID = '" + d + "' AND basename IS NOT NULL")) {
            if (!r[0].empty() && !std::filesystem::exists(dir.Join(r[0]).FullPath())) {
               f.push_back("before any session: a row of " + d + " names " + r[0] + ", which does not exist");
            }
         }
      }
   }
   if (pruning) {
      Sql db(group.GroupDbPath());
      auto marked = db.Rows("SELECT count(*) FROM GroupInstance WHERE isPruned = 1");
      auto merging = db.Rows("SELECT count(*) FROM DiskInstance WHERE prunePhase != 0");
      if (!db.Error().empty()) {
         f.push_back("before any session: reading the group database: " + db.Error());
      } else if (marked[0][0] != "0" || merging[0][0] != "0") {
         f.push_back("before any session: " + marked[0][0] + " instances still marked pruned, " + merging[0][0] +
                     " disk instances mid-prune");
      }
   }
   return listed;
}

// ---- the operations ---------------------------------------------------------

constexpr const char* kMoveDatastore = "ds2";

std::string GroupRel() { return std::string("tav-groups/") + kGroupId; }
std::string DiskRel() { return std::string("vm-") + kGroupId; }

// A step an operation records in the group database: the query counts
// the rows that show it.
struct Step {
   const char* name;
   const char* query;
};

const Step kMoveSteps[] = {
   {"recorded", "SELECT count(*) FROM ReplicationGroup WHERE lastMoveTaskStatus = 'ongoing'"},
   {"directory", "SELECT count(*) FROM ReplicationGroup WHERE lastMoveTaskStatus = 'ongoing' AND moveDsPath = 'ds2'"},
   {"disk", "SELECT count(*) FROM ReplicatedDisk WHERE moveDsPath = 'ds2'"},
   {"copying", "SELECT count(*) FROM DiskInstance WHERE movePhase = 1"},
   {"copied", "SELECT count(*) FROM DiskInstance WHERE movePhase = 2"},
   {"diskCommitted", "SELECT count(*) FROM ReplicatedDisk WHERE dsPath = 'ds2'"},
   {"directoryCommitted", "SELECT count(*) FROM ReplicationGroup WHERE configDirDsPath = 'ds2'"},
   {"cleanup", "SELECT count(*) FROM PersistentCleanups"},
   {"ended", "SELECT count(*) FROM ReplicationGroup WHERE lastMoveTaskId IS NOT NULL AND lastMoveTaskStatus != "
             "'ongoing'"},
};

const Step kRemoveSteps[] = {
   {"recorded", "SELECT count(*) FROM OpInProgress WHERE op = 'Remove'"},
   {"disksGone", "SELECT count(*) FROM OpInProgress WHERE op = 'Remove' AND NOT EXISTS (SELECT 1 FROM ReplicatedDisk)"},
   {"instancesGone",
    "SELECT count(*) FROM OpInProgress WHERE op = 'Remove' AND NOT EXISTS (SELECT 1 FROM GroupInstance)"},
};

// The disk promotions run side by side; a step of one disk shows as soon as
// either disk records it.
const Step kPromoteSteps[] = {
   {"named", "SELECT count(*) FROM DiskInstance WHERE promotedName IS NOT NULL"},
   {"bothNamed", "SELECT (SELECT count(*) FROM DiskInstance WHERE promotedName IS NOT NULL) = 2"},
   {"undoLogCleanup", "SELECT count(*) FROM PersistentCleanups WHERE ifnull(relPath, '') || ifnull(childPath, '') "
                      "LIKE '%-temp-rp.zimg%'"},
   // The revert of the test image marked its row for removal (its disks'
   // removals follow, then the row goes).
   {"imageReapable", "SELECT count(*) FROM GroupImage WHERE isReapable = 1 AND (SELECT count(*) FROM DiskInstance "
                     "WHERE promotedName IS NOT NULL) = 2"},
   {"imageGone", "SELECT count(*) FROM DiskInstance WHERE promotedName IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
                 "GroupImage)"},
   {"promoted", "SELECT count(*) FROM GroupInstance WHERE isPromoted = 1"},
};

// The wipe takes the disks one after the other: a step of the first disk
// shows first.
const Step kWipeSteps[] = {
   {"recorded", "SELECT count(*) FROM OpInProgress WHERE op = 'WipeInstances'"},
   {"diskReset", "SELECT count(*) FROM OpInProgress WHERE op = 'WipeInstances' AND EXISTS (SELECT 1 FROM "
                 "ReplicatedDisk WHERE currentInstanceKey = baseInstanceKey)"},
   {"diskRowsGone", "SELECT count(*) FROM OpInProgress WHERE op = 'WipeInstances' AND EXISTS (SELECT 1 FROM "
                    "ReplicatedDisk r WHERE NOT EXISTS (SELECT 1 FROM DiskInstance d WHERE d.diskID = r.diskID AND "
                    "d.diskInstanceKey != r.baseInstanceKey))"},
   {"instancesGone",
    "SELECT count(*) FROM OpInProgress WHERE op = 'WipeInstances' AND NOT EXISTS (SELECT 1 FROM GroupInstance)"},
};

template <size_t N>
std::vector<Step> AsVector(const Step (&steps)[N])
{
   return std::vector<Step>(steps, steps + N);
}

std::vector<Step> StepsOf(CrashOperation op)
{
   switch (op) {
      case CrashOperation::kMove: return AsVector(kMoveSteps);
      case CrashOperation::kRemove: return AsVector(kRemoveSteps);
      case CrashOperation::kPromote: return AsVector(kPromoteSteps);
      case CrashOperation::kWipe: return AsVector(kWipeSteps);
      case CrashOperation::kNone: break;
   }
   return {};
}

using TavTools::TavSoapClient;

// The group's machine with its directory and both disks on the second
// datastore, in the same folders as on the first.
Kernix::Ref<Tav::Replica::VirtualMachineSpec> MoveSpec()
{
   Kernix::Ref<Tav::Replica::VirtualMachineSpec> spec(new Tav::Replica::VirtualMachineSpec());
   spec->virtualMachineIdent = new Tav::Replica::IdentSpec();
   spec->virtualMachineIdent->id = kGroupId;
   spec->virtualMachineIdent->location = TavSoapClient::Location(kMoveDatastore, GroupRel());
   spec->replicatedDisks = new Zulat::DataArray<Tav::Replica::DiskSpec>();
   for (const auto& d : kDisks) {
      Kernix::Ref<Tav::Replica::DiskSpec> disk(new Tav::Replica::DiskSpec());
      disk->diskIdent = new Tav::Replica::IdentSpec();
      disk->diskIdent->id = d;
      disk->diskIdent->location = TavSoapClient::Location(kMoveDatastore, DiskRel() + "/" + d + ".zimg");
      spec->replicatedDisks->push_back(disk);
   }
   return spec;
}

// The instance a promotion cycle makes its test image of, where, and the
// block its test run writes at the start of each of the image's disks.
constexpr const char* kPromotedInstance = "inst-2";
constexpr uint32_t kTestRunBlock = 4096;
constexpr uint8_t kTestRunByte = 0xa5;

// A test image of the promoted instance (in a folder of its own, which the
// image makes), its disks written by the test run; "" or what went wrong.
std::string MakeTestImage(TestManagementService& mgmt, const TempHostLayout& host)
{
   GroupImageClient images(mgmt.Client(), host, kGroupId);
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   // The group object learns of an instance shortly after its row is
   // written.
   for (int i = 0; i < 100; ++i) {
      info = images.CreateTestBubble(kPromotedInstance, gHome, "tb");
      if (!info || info->state == Tav::Replica::TaskInfo::State::success ||
          Zulat::FormatObject(info->error.get(), 0).find("There is no instance with this key") == std::string::npos) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   if (!info || info->state != Tav::Replica::TaskInfo::State::success) {
      return "the test image was not made: " + (info ? Zulat::FormatObject(info->error.get(), 0) : "no task");
   }
   Kernix::Ref<Tav::Replica::GroupImageInfo> image = images.ActiveInfo();
   if (!image) {
      return "the test image is not the group's active image";
   }
   for (size_t i = 0; i < kDisks.size(); ++i) {
      WriteDiskFile(images.ImageDiskPath(*image, i), 0, std::vector<uint8_t>(kTestRunBlock, kTestRunByte));
   }
   return "";
}

// Asks for the operation; its task's id, or "" with the fault in why.
std::string StartOperation(TestManagementService& mgmt, CrashOperation op, std::string& why)
{
   SoapTestClient::Answer a;
   try {
      if (op == CrashOperation::kPromote) {
         const std::string group = std::string("Tav.Replica.Group.") + kGroupId;
         const SoapTestClient::Answer active = mgmt.Client().Call<Tav::Replica::ReplicationGroup>(group, "activeImage");
         if (!active.fault.empty() || !active.result) {
            why = "no active image: " + active.fault;
            return "";
         }
         a = mgmt.Client().Call<Tav::Replica::ReplicationGroup>(group, "promoteImage", {active.result});
      } else if (op == CrashOperation::kMove) {
         a = mgmt.Client().Call<Tav::Replica::VirtualMachine>(
            std::string("Tav.Replica.VirtualMachine.") + kGroupId, "move",
            {Kernix::Ref<Zulat::Any>(MoveSpec().get()), Zulat::Box::Of(false)});
      } else {
         a = mgmt.Client().Call<Tav::Replica::ReplicationGroup>(std::string("Tav.Replica.Group.") + kGroupId, "remove");
      }
   } catch (const std::exception& e) {
      // The server ended while it answered.
      why = e.what();
      return "";
   }
   auto* task = dynamic_cast<Zulat::MoRef*>(a.result.get());
   why = a.fault.empty() && task == nullptr ? "no task" : a.fault;
   return task != nullptr ? task->GetId() : std::string();
}

// The task's end state; running when the server ended first or the task
// did not end within the time.
Tav::Replica::TaskInfo::State TaskEnd(TestManagementService& mgmt, TavdProcess& tavd, const std::string& task,
                                      std::chrono::seconds within, std::string* fault = nullptr)
{
   using State = Tav::Replica::TaskInfo::State;
   for (auto until = Clock::now() + within; Clock::now() < until;) {
      SoapTestClient::Answer a;
      try {
         a = mgmt.Client().Call<Tav::Replica::Task>(task, "info");
      } catch (const std::exception&) {
         // The server ended while it answered: no info, as below.
      }
      auto* info = dynamic_cast<Tav::Replica::TaskInfo*>(a.result.get());
      if (info != nullptr && (info->state == State::success || info->state == State::error)) {
         if (fault != nullptr && info->error) {
            *fault = Zulat::FormatObject(info->error.get(), 0);
         }
         return info->state;
      }
      if (info == nullptr && tavd.Wait(std::chrono::milliseconds(0))) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return State::running;
}

// The datastores whose mapping database names the group.
std::vector<std::string> MappedOn()
{
   std::vector<std::string> out;
   for (const std::string& ds : {gHome, std::string(kMoveDatastore)}) {
      MappingDb mapping(ds, TempGroup::kServiceId, false);
      MappingDb::GroupMapping row;
      Tav_UUID id{};
      if (!StringToGroupID(kGroupId, id) && !mapping.GetMapping(id, row)) {
         out.push_back(ds);
      }
   }
   return out;
}

// The group's database files it may be in, first the one a move leaves.
std::vector<std::string> GroupDbFiles(const TempHostLayout& host)
{
   return {host.Path("/kvol/volumes/" + std::string(kMoveDatastore) + "/" + GroupRel() + "/" + DistDb::GroupDbFileName),
           host.Path("/kvol/volumes/" + gHome + "/" + GroupRel() + "/" + DistDb::GroupDbFileName)};
}

// The first count of the query's first column in any of the files, as text
// ("" when none answers).
std::string CountIn(const std::vector<std::string>& files, const std::string& query)
{
   for (const std::string& file : files) {
      if (!std::filesystem::exists(file)) {
         continue;
      }
      // The server copies the database into the new folder while this
      // looks: a look that locked the copy would fail the server's write.
      Sql db(file, true);
      auto rows = db.Rows(query);
      if (rows.size() == 1 && !rows[0].empty()) {
         return rows[0][0];
      }
   }
   return "";
}

// Every file below dir (none when it is not there).
std::vector<std::string> FilesBelow(const std::string& dir)
{
   std::vector<std::string> out;
   std::error_code ec;
   for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) {
         out.push_back(it->path().string());
      }
   }
   return out;
}

const char* OperationText(CrashOperation op) { return CrashOperationName(op); }

// Asks for the operation once the traffic made the group's instances; a
// move runs while a third instance is written. The phase the server died
// in, or nothing.
std::optional<CrashPhase> RunOperation(CrashOperation op, const TempHostLayout& host, TestManagementService& mgmt,
                                       TavdProcess& tavd, Traffic& traffic, Source& source, std::string& taskId,
                                       bool mayFail, std::vector<std::string>& f,
                                       std::vector<std::string>* refusals = nullptr)
{
   using State = Tav::Replica::TaskInfo::State;
   auto died = [&tavd] { return tavd.Wait(std::chrono::milliseconds(0)).has_value(); };
   // Under a refused system call a request may be refused: no finding.
   auto refused = [&](const std::string& what) { (refusals != nullptr ? *refusals : f).push_back(what); };
   std::string why;
   if (op == CrashOperation::kPromote) {
      if (const std::string err = MakeTestImage(mgmt, host); !err.empty()) {
         if (died()) {
            return CrashPhase::kOperation;
         }
         refused(err);
         return std::nullopt;
      }
   }
   const std::string task = StartOperation(mgmt, op, why);
   taskId = task;
   if (task.empty()) {
      // A kill closes the connection a moment before the process can be
      // waited for.
      if (tavd.Wait(std::chrono::seconds(1)).has_value()) {
         return CrashPhase::kOperation;
      }
      refused(std::string("the ") + OperationText(op) + " was refused: " + why);
      return std::nullopt;
   }
   if (op == CrashOperation::kMove && !traffic.Instance("inst-3") && source.Dead()) {
      return CrashPhase::kOperation;
   }
   std::string fault;
   const State state = TaskEnd(mgmt, tavd, task, std::chrono::seconds(120), &fault);
   if (state == State::running) {
      if (died()) {
         return CrashPhase::kOperation;
      }
      f.push_back(std::string("the ") + OperationText(op) + " did not end");
   } else if (state != State::success && !mayFail) {
      f.push_back(std::string("the ") + OperationText(op) + " failed before anything ended the server: " + fault);
   }
   return std::nullopt;
}

std::string Joined(const std::vector<std::string>& items)
{
   std::string out;
   for (const std::string& i : items) {
      out += (out.empty() ? "" : ", ") + i;
   }
   return out.empty() ? "nothing" : out;
}

// The group where its one mapping puts it.
std::unique_ptr<TempGroup> Located(const TempHostLayout& host)
{
   const std::vector<std::string> on = MappedOn();
   return std::make_unique<TempGroup>(host.Path("/kvol/volumes"), on.empty() ? gHome : on.front(), kGroupId,
                                      TempGroup::Existing{GroupRel()});
}

// Waits until ready() holds; false after within.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds within)
{
   for (auto until = Clock::now() + within; Clock::now() < until;) {
      if (ready()) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   return ready();
}

// A link of the first disk's chain, between its base and its running
// point, is lost while the server runs; the source connects again and again, as it does after a
// failed activation, until the server gives up on the group's instances
// and wipes them. The phase the server died in, or nothing.
std::optional<CrashPhase> RunWipe(const TempGroup& group, TavdProcess& tavd, int port, Model& model,
                                  std::vector<std::string>& f)
{
   auto died = [&tavd] { return tavd.Wait(std::chrono::milliseconds(0)).has_value(); };
   {
      Sql db(group.GroupDbPath(), true);
      auto link = db.Rows("SELECT d.basename FROM DiskInstance d JOIN ReplicatedDisk r ON r.diskID = d.diskID WHERE "
                          "d.diskID = '" +
                          kDisks[0] +
                          "' AND d.diskInstanceKey NOT IN (r.baseInstanceKey, r.currentInstanceKey) ORDER BY "
                          "d.diskInstanceKey LIMIT 1");
      if (link.size() != 1) {
         f.push_back(kDisks[0] + " has no link between its base and its running point to lose");
         return std::nullopt;
      }
      const DbDiskInfo row = group.DiskRow(kDisks[0]);
      const std::string descriptor = Path(row.dsPath, row.relPath).Join(link[0][0]).FullPath();
      const std::filesystem::path dir = std::filesystem::path(descriptor).parent_path();
      for (const std::string& file : DescriptorFiles(descriptor)) {
         std::filesystem::remove(dir / file);
      }
      std::filesystem::remove(descriptor);
   }
   constexpr const char* kGivesUp = "Wiping instances, falling back on full sync!";
   for (int attempt = 0; attempt < 10 && tavd.Stderr().find(kGivesUp) == std::string::npos; ++attempt) {
      Source again(port, model, f);
      uint32_t code = 0;
      if (!again.TryOpen(0, code)) {
         if (died()) {
            return CrashPhase::kOperation;
         }
         f.push_back("a new session after the lost link failed: " + again.Why());
         return std::nullopt;
      }
      if (code == 0) {
         f.push_back("the group activated over a lost link of its chain");
         return std::nullopt;
      }
   }
   if (tavd.Stderr().find(kGivesUp) == std::string::npos) {
      f.push_back("the server never gave up on the instances over a lost link");
      return std::nullopt;
   }
   const std::vector<std::string> files = {group.GroupDbPath()};
   const bool ended = WaitUntil(
      [&] {
         return died() || (CountIn(files, "SELECT count(*) FROM OpInProgress") == "0" &&
                           CountIn(files, "SELECT count(*) FROM GroupInstance") == "0");
      },
      std::chrono::seconds(60));
   if (died()) {
      return CrashPhase::kOperation;
   }
   if (!ended) {
      f.push_back("the wipe did not end");
   }
   return std::nullopt;
}

// The restarted server finishes the operation a crash cut short, or fails
// it so that the same request made again succeeds. How it ended.
std::string FinishOperation(CrashOperation op, const TempHostLayout& host, TestManagementService& mgmt,
                            TavdProcess& tavd, const std::string& taskId, std::vector<std::string>& f)
{
   using State = Tav::Replica::TaskInfo::State;
   const std::vector<std::string> files = GroupDbFiles(host);
   const std::string name = OperationText(op);
   auto again = [&](const std::string& how) {
      std::string refused;
      const std::string task = mgmt.Login() ? StartOperation(mgmt, op, refused) : std::string();
      if (task.empty()) {
         f.push_back("the " + name + " asked again was refused: " + refused);
      } else if (std::string fault; TaskEnd(mgmt, tavd, task, std::chrono::seconds(120), &fault) != State::success) {
         f.push_back("the " + name + " asked again did not succeed: " + fault);
      }
      return how + ", then done again";
   };
   if (op == CrashOperation::kRemove) {
      auto gone = [&files] {
         return MappedOn().empty() && std::none_of(files.begin(), files.end(), [](const std::string& file) {
                   return std::filesystem::exists(file);
                });
      };
      if (WaitUntil(gone, std::chrono::seconds(30))) {
         return "finished by itself";
      }
      if (MappedOn().empty()) {
         f.push_back("the group is mapped nowhere but its database is left");
         return "";
      }
      if (!WaitForGroupLoaded(tavd, kGroupId)) {
         f.push_back("the group is neither removed nor loaded");
         return "";
      }
      const std::string how = again("not removed");
      if (!WaitUntil(gone, std::chrono::seconds(30))) {
         f.push_back("the group asked to be removed again is still there");
      }
      return how;
   }
   if (op == CrashOperation::kWipe) {
      if (!WaitForGroupLoaded(tavd, kGroupId)) {
         f.push_back("the restarted server did not load the group");
         return "";
      }
      if (!WaitUntil([&files] { return CountIn(files, "SELECT count(*) FROM OpInProgress") == "0"; },
                     std::chrono::seconds(60))) {
         f.push_back("the interrupted wipe was not finished: " +
                     CountIn(files, "SELECT ifnull(max(op), '') FROM OpInProgress") + " is still recorded");
         return "";
      }
      return "finished by itself";
   }
   if (op == CrashOperation::kPromote) {
      if (!WaitForGroupLoaded(tavd, kGroupId)) {
         f.push_back("the restarted server did not load the group");
         return "";
      }
      auto count = [&files](const std::string& query) { return CountIn(files, query); };
      std::string how;
      if (count("SELECT count(*) FROM GroupInstance WHERE isPromoted = 1") == "1") {
         how = "finished by itself";
      } else {
         // Undone at the load: nothing of it may be left, the test image
         // (which holds the test run's writes) is still there, and the
         // promotion can be asked again.
         const std::string named = count("SELECT count(*) FROM DiskInstance WHERE promotedName IS NOT NULL");
         if (named != "0") {
            f.push_back("the unfinished promotion is neither finished nor undone: " + named + " promoted names left");
            return "";
         }
         if (count("SELECT count(*) FROM GroupImage") == "0") {
            f.push_back("the promotion was undone after its test image was reverted: the test run's writes are lost");
            return "";
         }
         how = again("undone");
      }
      if (!WaitUntil([&count] { return count("SELECT count(*) FROM PersistentCleanups") == "0"; },
                     std::chrono::seconds(60))) {
         f.push_back("the promotion's cleanups are still pending");
      }
      return how;
   }
   // A move cut short between mapping the destination and dropping the
   // source mapping leaves both, the database the same in either place; the
   // resumed move keeps one (checked once it ended), and the management
   // service knows the group where it was until the move's task succeeds.
   const std::vector<std::string> on = MappedOn();
   if (on.empty() || on.size() > 2) {
      f.push_back("after the restart the group is mapped on " + Joined(on));
      return "";
   }
   const std::string err = mgmt.Serve(tavd, *Located(host));
   if (!err.empty()) {
      f.push_back("restart: " + err);
      return "";
   }
   const std::string query =
      "SELECT ifnull(lastMoveTaskId, '') || '|' || ifnull(lastMoveTaskStatus, '') FROM ReplicationGroup";
   // A read the server's writes keep from answering tells nothing yet.
   std::string status;
   auto ongoing = [&status] { return status.size() >= 8 && status.compare(status.size() - 8, 8, "|ongoing") == 0; };
   WaitUntil(
      [&] {
         status = CountIn(files, query);
         return !status.empty() && !ongoing();
      },
      std::chrono::seconds(120));
   std::string how;
   if (status.empty() || ongoing()) {
      f.push_back("the resumed move did not end (" + status + ")");
      return "";
   }
   // What the move's task reports must be what the move did: success once
   // every piece is at its new place, and the failure it recorded else.
   if (status != "|" && !taskId.empty()) {
      std::string fault;
      const State reported =
         mgmt.Login() ? TaskEnd(mgmt, tavd, taskId, std::chrono::seconds(10), &fault) : State::running;
      const bool moved = MappedOn() == std::vector<std::string>{kMoveDatastore} &&
                         CountIn(files, std::string("SELECT count(*) FROM ReplicatedDisk WHERE dsPath != '") +
                                           kMoveDatastore + "'") == "0" &&
                         CountIn(files, std::string("SELECT count(*) FROM ReplicationGroup WHERE configDirDsPath = '") +
                                           kMoveDatastore + "'") == "1";
      if (reported == State::running) {
         f.push_back("the move's task reports no end after the restart (recorded: " + status + ")");
      } else if ((reported == State::success) != (status.back() == '|')) {
         f.push_back("the move's task reports " + std::string(reported == State::success ? "success" : fault) +
                     " but the group records " + status);
      } else if (reported != State::success && moved) {
         f.push_back("the move's task reports a failure although every piece moved: " + fault);
      } else if (reported == State::success && !moved) {
         f.push_back("the move's task reports success although a piece is left at the old place (recorded: " + status +
                     ")");
      }
      // The task ends after the move's last event: a move the restart ran
      // to its end posted what its task reports.
      const std::string want = std::string("\"errorID\":") + (reported == State::success ? "1" : "0");
      std::istringstream log(tavd.Stderr());
      for (std::string line; std::getline(log, line);) {
         if (line.find("\"eventID\":\"groupMoveComplete\"") != std::string::npos &&
             line.find(want) != std::string::npos) {
            f.push_back("the move's task reports " + std::string(reported == State::success ? "success" : fault) +
                        " but its end was posted as: " + line);
         }
      }
   }
   if (status == "|") {
      how = again("never recorded");
   } else if (status.back() == '|') {
      how = "finished by itself";
   } else {
      how = again("failed (" + status.substr(status.find('|') + 1, 120) + ")");
   }
   if (!WaitUntil([&files] { return CountIn(files, "SELECT count(*) FROM PersistentCleanups") == "0"; },
                  std::chrono::seconds(60))) {
      f.push_back("the move's cleanups are still pending");
   }
   return how;
}

// A moved group is mapped on its new datastore only, and once its cleanups
// ran nothing of it is left at the old place.
void CheckNothingLeftBehind(const TempHostLayout& host, std::vector<std::string>& f)
{
   const std::vector<std::string> on = MappedOn();
   if (on != std::vector<std::string>{kMoveDatastore}) {
      f.push_back("the moved group is mapped on " + Joined(on));
   }
   for (const std::string& rel : {GroupRel(), DiskRel()}) {
      for (const std::string& file : FilesBelow(host.Path("/kvol/volumes/" + gHome + "/" + rel))) {
         f.push_back("left at the old place: " + file);
      }
   }
}

// A promoted instance is marked promoted and pinned, its test image is
// gone, and each of its promoted disks reads as the instance with the test
// run's block over it.
void CheckPromoted(const TempGroup& group, const Model& m, std::vector<std::string>& f)
{
   Sql db(group.GroupDbPath());
   auto flags = db.Rows(std::string("SELECT isPromoted, isPinned, groupInstanceKey FROM GroupInstance WHERE "
                                    "instanceLabel = '") +
                        kPromotedInstance + "'");
   if (flags.size() != 1 || flags[0][0] != "1" || flags[0][1] != "1") {
      f.push_back(std::string("instance ") + kPromotedInstance + " is not marked promoted and pinned");
      return;
   }
   if (db.Rows("SELECT count(*) FROM GroupImage").at(0).at(0) != "0") {
      f.push_back("the promoted test image is still there");
   }
   const auto sent = std::find_if(m.instances.begin(), m.instances.end(),
                                  [](const InstanceModel& i) { return i.label == kPromotedInstance; });
   if (sent == m.instances.end()) {
      f.push_back(std::string("no instance ") + kPromotedInstance + " was sent");
      return;
   }
   for (const auto& d : kDisks) {
      auto name = db.Rows("SELECT promotedName FROM DiskInstance WHERE groupInstanceKey = " + flags[0][2] +
                          " AND diskID = '" + d + "'");
      if (name.size() != 1 || name[0][0].empty()) {
         f.push_back("the promoted instance has no promoted disk of " + d);
         continue;
      }
      const DbDiskInfo row = group.DiskRow(d);
      std::string why;
      const auto bytes = ReadLink(Path(row.dsPath, row.relPath), name[0][0], why);
      std::vector<uint8_t> expected = sent->sealed.at(d);
      std::fill(expected.begin(), expected.begin() + kTestRunBlock, kTestRunByte);
      if (!why.empty()) {
         f.push_back("promoted disk of " + d + ": " + why);
      } else if (const int64_t at = FirstDifference(expected, nullptr, bytes);
                 at >= 0 || bytes.size() != expected.size()) {
         f.push_back("the promoted disk of " + d + " differs from the instance with the test run's writes at byte " +
                     std::to_string(at) + " (" + std::to_string(bytes.size()) + " bytes read)");
      }
   }
}

// A wiped group has no instance, and each disk only its base instance,
// which is its running point and reads.
void CheckWiped(const TempGroup& group, std::vector<std::string>& f)
{
   Sql db(group.GroupDbPath());
   for (const char* table : {"GroupInstance", "OpInProgress"}) {
      const std::string n = db.Rows(std::string("SELECT count(*) FROM ") + table).at(0).at(0);
      if (n != "0") {
         f.push_back("the wiped group has " + n + " rows in " + table);
      }
   }
   if (group.GroupRow().currentInstanceKey.Valid()) {
      f.push_back("the wiped group has a current instance");
   }
   for (const auto& d : kDisks) {
      const DbDiskInfo row = group.DiskRow(d);
      auto links = db.Rows("SELECT basename, diskInstanceKey FROM DiskInstance WHERE diskID = '" + d + "'");
      if (links.size() != 1 || links[0][1] != std::to_string(row.baseInstanceKey.value) ||
          DbKey::Compare(row.currentInstanceKey, row.baseInstanceKey) != 0) {
         f.push_back(d + " of the wiped group keeps " + std::to_string(links.size()) +
                     " disk instances, or runs on another than its base");
         continue;
      }
      std::string why;
      if (ReadLink(Path(row.dsPath, row.relPath), links[0][0], why).size() != kDiskSize) {
         f.push_back(d + ": the wiped group's base disk does not read: " + why);
      }
   }
}

// A removed group is mapped nowhere and has no database; of its files only
// its base disks stay.
void CheckRemoved(const TempHostLayout& host, std::vector<std::string>& f)
{
   const std::vector<std::string> on = MappedOn();
   if (!on.empty()) {
      f.push_back("the removed group is still mapped on " + Joined(on));
   }
   for (const std::string& file : FilesBelow(host.Path("/kvol/volumes/" + gHome + "/" + GroupRel()))) {
      f.push_back("left in the removed group's folder: " + file);
   }
   std::set<std::string> bases;
   for (const auto& d : kDisks) {
      bases.insert({d + ".zimg", d + "-sparse.zimg", d + "-map.zimg"});
   }
   for (const std::string& file : FilesBelow(host.Path("/kvol/volumes/" + gHome + "/" + DiskRel()))) {
      if (bases.count(std::filesystem::path(file).filename().string()) == 0) {
         f.push_back("left of the removed group's disks: " + file);
      }
   }
}

// ---- one cycle --------------------------------------------------------------

struct Run {
   std::unique_ptr<TavdProcess> tavd;
   int port = 0;
};

constexpr const char* kRefusalLine = "tav-refuse: refused ";

// The shim's first line in a log; empty when it refused nothing.
std::string RefusalLine(const std::string& log)
{
   const size_t at = log.find(kRefusalLine);
   return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// The first line of a log that tells the server aborted; empty for none.
std::string AbortLine(const std::string& log)
{
   for (const char* mark : {"Panic: ", "Assert Failed", "terminate called"}) {
      const size_t at = log.find(mark);
      if (at != std::string::npos) {
         const size_t from = log.rfind('\n', at);
         const size_t start = from == std::string::npos ? 0 : from + 1;
         return log.substr(start, log.find('\n', at) - start);
      }
   }
   return "";
}

// Once the refused call is behind it, the group of a server that lived
// through it takes a session and an instance again (after a full sync of a
// disk the server no longer trusts). The instance is acknowledged and so
// checked after the restart with the others.
void ProbeAfterRefusal(Run& run, Model& model, const CrashCycle& cycle, CrashOutcome& out, std::vector<std::string>& f)
{
   if (cycle.operation == CrashOperation::kRemove || cycle.operation == CrashOperation::kWipe) {
      return;
   }
   std::string last;
   for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      std::vector<std::string> refused;
      Source probe(run.port, model, f);
      probe.TolerateRefusals(refused);
      uint32_t code = 0;
      if (!probe.TryOpen(0, code)) {
         f.push_back("the server ended after the refusal: " + AbortLine(run.tavd->Stderr()));
         return;
      }
      if (code == 0) {
         Traffic traffic(probe, model, cycle.seed + 11, [](CrashPhase) {});
         const bool synced = std::all_of(kDisks.begin(), kDisks.end(),
                                         [&model](const std::string& d) { return model.disks[d].fullSyncDone; });
         // A group whose first full sync was refused syncs from the start;
         // the probe then only opens a session.
         if (!synced || traffic.Probe("after-refusal")) {
            return;
         }
         if (probe.Dead()) {
            f.push_back("the server ended after the refusal: " + AbortLine(run.tavd->Stderr()));
            return;
         }
      }
      last = refused.empty() ? "INIT_SESSION answered " + std::to_string(code) : refused.back();
      if (last.find("answered " + std::to_string(static_cast<uint32_t>(TavWireProtocolResult::DiskNeedsFullSync))) !=
          std::string::npos) {
         // A disk the refused write left untrusted: the source syncs it in
         // full, which the restart's new instance does.
         return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
   }
   out.refusals.push_back("after the refusal: " + last);
   f.push_back("the group is wedged once the refusal ended: " + last);
}

Run Start(const TempHostLayout& host, const KelpdSim& agent, const std::vector<std::string>& points,
          const std::optional<CallRefusal>& refusal = std::nullopt)
{
   Run r;
   r.port = FreeLocalPort();
   std::vector<std::string> args = {"--mdvport", std::to_string(r.port)};
   for (const auto& p : points) {
      args.push_back("--stressopt");
      args.push_back(p + "=1");
   }
   std::vector<std::string> env = {"TAVD_LOCAL_PORTS=" + agent.LocalPorts()};
   if (refusal) {
      // The shim goes into this server alone, and counts the calls on the
      // datastores' files only.
      env.push_back(std::string("LD_PRELOAD=") + TAVTEST_REFUSE_SHIM);
      env.push_back("TAV_REFUSE_CALL=" + refusal->call);
      env.push_back("TAV_REFUSE_ERRNO=" + refusal->error);
      env.push_back("TAV_REFUSE_NTH=" + std::to_string(refusal->nth));
      env.push_back("TAV_REFUSE_TIMES=" + std::to_string(refusal->times));
      env.push_back("TAV_REFUSE_ROOTS=" +
                    host.Path("/kvol/volumes" + (refusal->under.empty() ? "" : "/" + refusal->under)));
      if (!refusal->name.empty()) {
         env.push_back("TAV_REFUSE_NAME=" + refusal->name);
      }
   }
   r.tavd = std::make_unique<TavdProcess>(host, args, env);
   return r;
}


} // namespace

const char* CrashPhaseName(CrashPhase phase)
{
   switch (phase) {
      case CrashPhase::kFullSync: return "full-sync";
      case CrashPhase::kDelta: return "delta";
      case CrashPhase::kConfigFile: return "config-file";
      case CrashPhase::kInstanceCompletion: return "instance-completion";
      case CrashPhase::kSecondInstance: return "second-instance";
      case CrashPhase::kDiskExtension: return "disk-extension";
      case CrashPhase::kAfterExtension: return "after-extension";
      case CrashPhase::kOperation: return "operation";
      case CrashPhase::kCount: break;
   }
   return "?";
}

const char* CrashOperationName(CrashOperation op)
{
   switch (op) {
      case CrashOperation::kNone: return "none";
      case CrashOperation::kMove: return "move";
      case CrashOperation::kRemove: return "removal";
      case CrashOperation::kPromote: return "promotion";
      case CrashOperation::kWipe: return "wipe";
   }
   return "?";
}

std::vector<std::string> OperationSteps(CrashOperation op)
{
   std::vector<std::string> out;
   for (const Step& step : StepsOf(op)) {
      out.push_back(step.name);
   }
   return out;
}

CrashOutcome RunCrashCycle(const CrashCycle& cycle)
{
   CrashOutcome out;
   TempHostLayout host;
   out.hostRoot = host.Root();
   TestManagementService mgmt(host);
   const bool moving = cycle.operation == CrashOperation::kMove;
   // The local host's agent: copies of disks (an extension's, a move's) run
   // on it.
   gHome = cycle.operation == CrashOperation::kPromote ? kXraDatastore : "ds1";
   KelpdSim agent(host, KelpdSim::LocalHostInventory(moving ? std::vector<std::string>{gHome, kMoveDatastore}
                                                            : std::vector<std::string>{gHome}));
   TempGroup group(host, gHome, kGroupId, {{kDisks[0], kDiskSize}, {kDisks[1], kDiskSize}});
   if (moving) {
      // The machine's new folders, as the management service lays them out
      // before it asks for the move.
      for (const std::string& rel : {GroupRel(), DiskRel()}) {
         std::filesystem::create_directories(host.Path("/kvol/volumes/" + std::string(kMoveDatastore) + "/" + rel));
      }
   }
   // Where the checks look for the group: where the operation left it.
   std::unique_ptr<TempGroup> moved;
   const TempGroup* where = &group;
   // Every instance the traffic completes is kept, those before a disk's
   // extension too, so that each can be read back; unless the cycle is
   // about the prunes.
   if (!cycle.pruning) {
      group.KeepInstances(1000);
      host.SetConfig("tavd/removeMPITsBeforeBaseDisks", "false");
   }
   host.SetConfig("tavd/datapathTunnelEnabled", "false");
   if (cycle.backupMode) {
      host.SetConfig("tavd/backupMode", "backup_mode_on");
   }
   const bool refusing = cycle.refusal.has_value();
   // The extension copies the chain rather than flattening the instances,
   // so the copy's steps are taken.
   host.SetConfig("tavd/extendDiskPITHierarchyPolicy", "preserve");
   std::vector<std::string>& f = out.failures;
   auto collect = [&out](Run& r, const char* what) {
      out.logs += std::string("==== ") + what + " ====\n" + r.tavd->Stderr();
   };
   // Loaded through the API the first time, by the restarted server itself
   // later on.
   auto serve = [&](Run& r, const char* what) {
      std::string err = mgmt.Serve(*r.tavd, *where);
      if (!err.empty()) {
         f.push_back(std::string(what) + ": " + err);
      }
      return err.empty();
   };

   Model model;
   // The operation's task, once it was asked for.
   std::string taskId;
   for (const auto& d : kDisks) {
      DiskModel& m = model.disks[d];
      m.acked.assign(kDiskSize, 0);
      m.uncertain.assign(kDiskSize / kSector, 0);
   }

   // 1. The traffic, until the server dies.
   {
      Run run = Start(host, agent, cycle.points, cycle.refusal);
      if (!run.tavd->WaitForLog("Start-up complete.")) {
         if (refusing) {
            // Refused while it starts: it may not start, but not abort.
            auto status = run.tavd->Wait(std::chrono::seconds(30));
            out.refusedCall = RefusalLine(run.tavd->Stderr());
            if (const std::string abort = AbortLine(run.tavd->Stderr()); !abort.empty()) {
               f.push_back("the server aborted while it started: " + abort);
            } else if (!status) {
               f.push_back("the server neither started nor ended");
            }
            if (!status) {
               run.tavd->Signal(SIGKILL);
            }
            // A server that would not start with the refusal and said so is
            // no finding; the cycle ends there.
            out.operationEnd = "not started";
         } else {
            f.push_back("the server did not start");
         }
         collect(run, "first run");
         return out;
      }
      // Refused while it loads the group, the server says so; the restart
      // without the refusal loads it.
      bool loadRefused = false;
      if (refusing) {
         if (std::string err = mgmt.Serve(*run.tavd, *where); !err.empty()) {
            out.refusals.push_back("the group's load: " + err);
            loadRefused = true;
         }
      } else if (!serve(run, "first run")) {
         collect(run, "first run");
         return out;
      }
      std::thread killer;
      const pid_t pid = run.tavd->Pid();
      auto phaseStart = Clock::now();
      auto onPhase = [&](CrashPhase p) {
         const auto now = Clock::now();
         if (p != CrashPhase::kFullSync) {
            out.phaseMillis.push_back(std::chrono::duration<double, std::milli>(now - phaseStart).count());
         }
         phaseStart = now;
         if (cycle.kill && p == cycle.killPhase && !killer.joinable()) {
            killer = std::thread([&, pid] {
               std::this_thread::sleep_for(cycle.killDelay);
               kill(pid, SIGKILL);
            });
         }
      };
      std::atomic<bool> stopWatching{false};
      std::thread watcher;
      // Whatever way the run ends, neither thread outlives it.
      struct JoinAtExit {
         std::atomic<bool>& stop;
         std::thread& watcher;
         std::thread& killer;
         ~JoinAtExit()
         {
            stop = true;
            for (std::thread* t : {&watcher, &killer}) {
               if (t->joinable()) {
                  t->join();
               }
            }
         }
      } joinAtExit{stopWatching, watcher, killer};
      if (cycle.killInCombine.count() >= 0) {
         killer = std::thread([&, pid] {
            while (!stopWatching) {
               if (run.tavd->Stderr().find("Starting ConsolidateDisks for [child=") != std::string::npos) {
                  std::this_thread::sleep_for(cycle.killInCombine);
                  kill(pid, SIGKILL);
                  out.pruneStepHit = true;
                  return;
               }
               std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
         });
      }
      std::string query;
      if (cycle.killAtPruneStep >= 0) {
         query = cycle.killAtPruneStep == 0
                    ? std::string("SELECT count(*) FROM GroupInstance g WHERE g.isPruned = 1 AND NOT EXISTS (SELECT 1 "
                                  "FROM DiskInstance d WHERE d.groupInstanceKey = g.groupInstanceKey AND "
                                  "d.prunePhase != 0)")
                    : "SELECT count(*) FROM DiskInstance WHERE prunePhase = " + std::to_string(cycle.killAtPruneStep);
      }
      for (const Step& step : StepsOf(cycle.operation)) {
         if (cycle.killAtStep == step.name) {
            query = step.query;
         }
      }
      if (!cycle.killAtStep.empty() && query.empty()) {
         f.push_back("no step " + cycle.killAtStep + " of the " + CrashOperationName(cycle.operation));
         return out;
      }
      if (!query.empty()) {
         // A moved group's database is in the new folder from the move's
         // database step on.
         const std::vector<std::string> files = GroupDbFiles(host);
         watcher = std::thread([&, pid, query, files] {
            while (!stopWatching) {
               // The look reads the file without a lock, so it may see a
               // transaction's pages before their commit: the step counts
               // as recorded once no transaction is open (no hot journal)
               // after the look.
               const std::string n = CountIn(files, query);
               if (!n.empty() && n != "0" && std::none_of(files.begin(), files.end(), [](const std::string& file) {
                      return TavTest::IsHotJournal(file + "-journal");
                   })) {
                  kill(pid, SIGKILL);
                  out.pruneStepHit = true;
                  return;
               }
               std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
         });
      }
      std::optional<CrashPhase> diedIn;
      if (!loadRefused) {
         Source source(run.port, model, f);
         if (refusing) {
            source.TolerateRefusals(out.refusals);
         }
         if (source.Open()) {
            Traffic traffic(source, model, cycle.seed, onPhase);
            const bool operation = cycle.operation != CrashOperation::kNone;
            diedIn = traffic.Run(operation ? CrashPhase::kSecondInstance : CrashPhase::kAfterExtension);
            if (operation && !diedIn && f.empty() && !source.Refused()) {
               onPhase(CrashPhase::kOperation);
               diedIn = cycle.operation == CrashOperation::kWipe
                           ? RunWipe(group, *run.tavd, run.port, model, f)
                           : RunOperation(cycle.operation, host, mgmt, *run.tavd, traffic, source, taskId,
                                          cycle.operationMayFail || refusing, f, refusing ? &out.refusals : nullptr);
            }
         } else if (source.Dead()) {
            f.push_back("the server died before the first session was set up: " + source.Why());
         }
      }
      if (refusing && diedIn) {
         f.push_back(std::string("the server ended under the refusal, in the ") + CrashPhaseName(*diedIn) +
                     " phase: " + AbortLine(run.tavd->Stderr()));
      } else if (refusing && !loadRefused) {
         ProbeAfterRefusal(run, model, cycle, out, f);
      }
      if (!diedIn) {
         out.phaseMillis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - phaseStart).count());
      }
      if (cycle.killInCombine.count() >= 0) {
         // The prunes of the last completion run on after the traffic.
         run.tavd->Wait(std::chrono::seconds(10));
         stopWatching = true;
      }
      if (killer.joinable()) {
         killer.join();
      }
      out.died = diedIn.has_value();
      out.diedIn = diedIn ? CrashPhaseName(*diedIn) : "";
      // The prunes of the last completion run on after the traffic.
      const bool watching = watcher.joinable();
      if (refusing) {
         out.refusedCall = RefusalLine(run.tavd->Stderr());
         for (const auto& d : kDisks) {
            model.disks[d].callRefused = out.refusedCall.find(d) != std::string::npos;
         }
         if (!run.tavd->Wait(std::chrono::seconds(0))) {
            run.tavd->Signal(SIGTERM);
            const auto status = run.tavd->Wait(std::chrono::seconds(30));
            if (!status) {
               f.push_back("the stop did not end within 30 s");
            } else if (!status->exited || status->code != 0) {
               f.push_back("the stop ended with " + std::string(status->exited ? "exit code " : "signal ") +
                           std::to_string(status->exited ? status->code : status->signal));
            }
         }
         if (const std::string abort = AbortLine(run.tavd->Stderr()); !abort.empty()) {
            f.push_back("the server aborted: " + abort);
         }
      } else if (!run.tavd->Wait(std::chrono::seconds(cycle.kill || watching ? 10 : 1))) {
         stopWatching = true;
      }
      if (watching) {
         stopWatching = true;
         watcher.join();
      }
      if (!run.tavd->Wait(std::chrono::seconds(0))) {
         run.tavd->Signal(SIGKILL);
         run.tavd->Wait();
      }
      out.crashPointHit = run.tavd->Stderr().find(kCrashLine) != std::string::npos;
      collect(run, "traffic");
   }
   if (!f.empty()) {
      return out;
   }

   // A promotion refused before its task (its test image, say) is not asked
   // again: the cycle checks the instances only.
   const bool promotionRefused = refusing && cycle.operation == CrashOperation::kPromote && taskId.empty();

   // 2. Restart, recover, activate, stop.
   if (!cycle.recoveryPoints.empty()) {
      Run run = Start(host, agent, cycle.recoveryPoints);
      // The crash point may end the server while it loads the group.
      if (run.tavd->WaitForLog("Start-up complete.") && WaitForGroupLoaded(*run.tavd, kGroupId)) {
         Source source(run.port, model, f);
         source.Open(0);
      }
      auto status = run.tavd->Wait(std::chrono::seconds(10));
      if (!status || !status->exited || status->code != kStressCrashExitCode) {
         f.push_back("the recovery crash point did not end the restarted server");
         run.tavd->Signal(SIGKILL);
      }
      collect(run, "recovery that crashes");
   }
   {
      Run run = Start(host, agent, {});
      if (!run.tavd->WaitForLog("Start-up complete.")) {
         f.push_back("the restarted server did not start");
      } else if (cycle.operation != CrashOperation::kNone && !promotionRefused) {
         out.operationEnd = FinishOperation(cycle.operation, host, mgmt, *run.tavd, taskId, f);
         if (moving && f.empty()) {
            moved = Located(host);
            where = moved.get();
         }
      }
      if (f.empty() && cycle.operation != CrashOperation::kRemove && serve(run, "restart")) {
         // A wipe cycle loses a link of its chain on purpose.
         if (cycle.operation != CrashOperation::kWipe) {
            out.listedBeforeSession = CheckListedInstances(mgmt, *where, model, cycle.pruning, f);
         }
         Source source(run.port, model, f);
         if (!source.Open(0) && source.Dead()) {
            f.push_back("the restarted server died at activation: " + source.Why());
         }
      }
      run.tavd->Signal(SIGTERM);
      auto status = run.tavd->Wait(std::chrono::seconds(20));
      if (!status || !status->exited || status->code != 0) {
         f.push_back("the restarted server did not stop cleanly");
      }
      collect(run, "restart");
   }
   if (!f.empty()) {
      return out;
   }

   // 3. What the restarted server left.
   if (cycle.operation == CrashOperation::kRemove) {
      Checker(host, group, model, false, f).Integrity();
      CheckRemoved(host, f);
      return out;
   }
   if (cycle.operation == CrashOperation::kWipe) {
      Checker checker(host, group, model, false, f);
      checker.Integrity();
      CheckWiped(group, f);
      checker.Strays(false);
      if (!f.empty()) {
         return out;
      }
      // A wiped disk holds its base only: the source syncs it in full
      // before its next instance. The instances it was told of are gone by
      // design.
      for (auto& [d, m] : model.disks) {
         m.fullSyncDone = false;
      }
      model.instances.clear();
   }
   try {
      Checker checker(host, *where, model, cycle.pruning, f);
      if (cycle.operation != CrashOperation::kWipe) {
         checker.All();
      }
      if (moving) {
         CheckNothingLeftBehind(host, f);
      }
      if (cycle.operation == CrashOperation::kPromote && !promotionRefused) {
         CheckPromoted(*where, model, f);
      }
      Sql db(where->GroupDbPath());
      for (const auto& r : db.Rows("SELECT d.prunePhase FROM DiskInstance d JOIN GroupInstance g ON "
                                   "g.groupInstanceKey = d.groupInstanceKey WHERE g.isPruned = 1")) {
         out.interruptedPrunePhases.push_back(std::stoi(r[0]));
      }
   } catch (const std::exception& e) {
      f.push_back(std::string("reading the group: ") + e.what());
   }
   if (!f.empty()) {
      return out;
   }

   // 4. The group takes a new instance. A disk whose full sync never
   // completed, or that the server no longer trusts (a crash between the
   // first write after an open and storing the disk's new content id), is
   // synced again first, as a source would.
   {
      Run run = Start(host, agent, {});
      bool ok = run.tavd->WaitForLog("Start-up complete.");
      if (!ok) {
         f.push_back("the server did not start for the new instance");
      }
      ok = ok && serve(run, "new instance");
      Source source(run.port, model, f);
      ok = ok && source.Open(0);
      std::mt19937 rng(cycle.seed + 7);
      std::set<std::string> resync;
      for (const auto& d : kDisks) {
         if (!model.disks[d].fullSyncDone) {
            resync.insert(d);
         }
      }
      uint64_t seq = model.lastSeq + 10;
      for (int attempt = 0; ok && attempt < 2; ++attempt) {
         for (const auto& d : resync) {
            DiskModel& m = model.disks[d];
            TavWireFullSyncStartRequest start{};
            TavWire::FillIdField(start.diskId, sizeof(start.diskId), d);
            std::vector<Request> all;
            for (uint64_t off = 0; off < m.acked.size(); off += kFullSyncChunk) {
               all.push_back(source.Update(d, off, RandomBytes(rng, kFullSyncChunk), false));
            }
            TavWireFullSyncCompleteRequest done{};
            TavWire::FillIdField(done.diskId, sizeof(done.diskId), d);
            ok = ok && source.Expect(TAV_WIRE_PROTOCOL_FULL_SYNC_START, Body(start), "FULL_SYNC_START again") &&
                 source.Pipeline(all) &&
                 source.Expect(TAV_WIRE_PROTOCOL_FULL_SYNC_COMPLETE, Body(done), "FULL_SYNC_COMPLETE again");
            std::fill(m.uncertain.begin(), m.uncertain.end(), 0);
            m.fullSyncDone = true;
         }
         resync.clear();
         Response started;
         ok = ok && source.Call(TAV_WIRE_PROTOCOL_REPLICA_START, StartBody("after-restart", ++seq, 0), started);
         if (ok && attempt == 0 &&
             started.header.code == static_cast<uint32_t>(TavWireProtocolResult::DiskNeedsFullSync)) {
            // A full sync a refused write left unfinished is asked again
            // before any instance, as a source does.
            resync.insert(kDisks.begin(), kDisks.end());
            ++out.fullSyncsAfterRestart;
            continue;
         }
         if (ok && started.header.code != 0) {
            f.push_back("REPLICA_START after the restart answered " + std::to_string(started.header.code) + " " +
                        started.Message());
            ok = false;
         }
         std::vector<Request> writes;
         for (const auto& d : kDisks) {
            writes.push_back(source.Update(d, 8192, RandomBytes(rng, 4096), false));
            writes.back().onRefused = [&resync, d, &out](const Response& r) {
               if (r.header.code == static_cast<uint32_t>(TavWireProtocolResult::DiskNeedsFullSync)) {
                  resync.insert(d);
                  ++out.fullSyncsAfterRestart;
               }
            };
         }
         ok = ok && source.Pipeline(writes);
         if (resync.empty()) {
            break;
         }
      }
      if (ok && !resync.empty()) {
         f.push_back("a disk synced again in full still asked for a full sync");
         ok = false;
      }
      for (const auto& d : kDisks) {
         ok = ok && source.Expect(TAV_WIRE_PROTOCOL_REPLICA_SNAPSHOT, SnapshotBody(d),
                                  "REPLICA_SNAPSHOT after the "
                                  "restart");
      }
      // The completion's prune pass finishes a prune the kill interrupted
      // before it prunes what the new instance makes stale.
      Checker checker(host, *where, model, cycle.pruning, f);
      std::string unfinished;
      for (auto until = Clock::now() + std::chrono::seconds(20); ok && cycle.pruning;) {
         unfinished = checker.PrunesFinished();
         if (unfinished.empty() || Clock::now() > until) {
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      run.tavd->Signal(SIGTERM);
      run.tavd->Wait(std::chrono::seconds(20));
      collect(run, "new instance");
      if (!unfinished.empty()) {
         f.push_back("the server did not finish its prunes after the new instance: " + unfinished);
      }
      if (ok && cycle.pruning) {
         checker.Integrity();
         checker.Strays(false);
      }
      if (ok) {
         Sql db(where->GroupDbPath());
         for (const auto& d : kDisks) {
            auto link = db.Rows("SELECT d.basename FROM DiskInstance d JOIN GroupInstance g ON g.groupInstanceKey = "
                                "d.groupInstanceKey WHERE g.instanceLabel = 'after-restart' AND d.diskID = '" +
                                d + "' AND d.isComplete = 1");
            if (link.size() != 1) {
               f.push_back("the instance after the restart has no complete disk instance of " + d);
               continue;
            }
            const DbDiskInfo row = where->DiskRow(d);
            std::string why;
            const auto bytes = ReadLink(Path(row.dsPath, row.relPath), link[0][0], why);
            const DiskModel& m = model.disks.at(d);
            if (!why.empty() || FirstDifference(m.acked, &m.uncertain, bytes) >= 0) {
               f.push_back("the instance after the restart does not read back for " + d + " " + why);
            }
         }
      } else if (f.empty()) {
         f.push_back(
            "the server did not take a new instance after the restart" +
            (source.Dead() ? ": the connection failed (last system error: " + source.Why() + ")" : std::string()));
      }
   }
   return out;
}

} // namespace TavTest
