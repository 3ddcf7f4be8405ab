// One link of a virtual disk: its descriptor, grain map and data file.
// Internal to the virtual-disk library; the on-disk format and what a crash
// leaves are described in ParvLib.h.
//
// Not synchronised: the owning handle serialises use. Map bits change only on
// the library's worker thread (or while the handle has no IO outstanding),
// under the handle's mutex; other threads read them under that mutex, and the
// worker flushes the map without it. Data IO runs concurrently with all this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/kwimgr/KwiMgr.h"
#include "platform/nep/NepIO.h"
#include "platform/parvlib/ParvLib.h"

constexpr uint8_t kGrainNone = 0, kGrainData = 1, kGrainZero = 2;
// Data whose bytes reached the data file but were not flushed when its map
// bits were written. Read as kGrainData; trusted after a reopen only while
// the machine has not restarted since (the page cache still holds the bytes),
// dropped otherwise, and made kGrainData once the data file was flushed.
// Only a grain that was kGrainNone becomes pending: dropping it then gives
// back what the grain was before the write.
constexpr uint8_t kGrainPending = 3;

struct ParvLibLinkSpec {
   uint64_t capacity = 0; // sectors
   uint64_t grainSectors = 8;
   uint32_t diskType = PARVLIB_DISKTYPE_SPARSE;
   uint32_t adapterType = 0;
   uint32_t allocType = 1;
   uint32_t cid = 0xfffffffe;
   uint32_t parentCid = 0xffffffff;
   // The descriptor's "longContentID"; empty: the "%08x" text of cid.
   std::string longContentId;
   std::string parentHint; // as stored: relative to the link's folder, or absolute
};

class ParvLibLink {
public:
   ~ParvLibLink();
   ParvLibLink(const ParvLibLink&) = delete;
   ParvLibLink& operator=(const ParvLibLink&) = delete;

   // Writes a new link: empty data and map files, then the descriptor.
   // EEXIST when a descriptor is already there.
   static ParvLibError Create(const std::string& path, const ParvLibLinkSpec& spec);

   // Reads the descriptor; with openData also opens the data file through the
   // named manager and loads the map. access: NepIO access flags for data.
   static ParvLibError Load(const std::string& path, bool openData, uint32_t access, const std::string& manager,
                            std::unique_ptr<ParvLibLink>* out);

   // Replaces the descriptor atomically with the current fields: written
   // aside, flushed, renamed over it, the folder flushed. A failure of the
   // folder's flush is returned with the new descriptor in place and the
   // link still dirty.
   ParvLibError WriteDescriptor();
   // Removes the descriptor and flushes its folder, then the data and map
   // files; when the flush fails they stay (with its error).
   static ParvLibError UnlinkFiles(const std::string& path);

   std::string ParentPath() const; // resolved full path, "" for a base
   std::string DataPath() const { return dir + "/" + extent; }
   std::string MapPath() const { return dir + "/" + mapName; }

   uint64_t NumGrains() const { return (capacity + grainSectors - 1) / grainSectors; }
   // kGrainPending reads as kGrainData.
   uint8_t GrainState(uint64_t g) const;
   void SetGrainState(uint64_t g, uint8_t s);
   // True when new grains may be named by the map before their data is
   // flushed (as kGrainPending): the descriptor names this boot, so a reopen
   // can tell a process that died from a machine that restarted.
   bool DefersDataFlush() const { return !bootId.empty() && bootId == CurrentBootId(); }
   // Makes every kGrainPending grain kGrainData. REQUIRES: SyncData succeeded
   // after the data of every such grain reached the file (no write in flight).
   void SettlePending();
   // Makes kGrainPending grains of runs kGrainData, unless a pending grain
   // was dropped (unmapped, cleared) since `epoch` was read: a run may then
   // name a grain taken again after the flush began. REQUIRES: SyncData
   // succeeded after every grain of the runs was made pending.
   void SettleRuns(const std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t epoch);
   uint64_t DropEpoch() const { return dropEpoch_; }
   // Runs made pending since the last background flush took them, and
   // whether one is queued. Under the handle's mutex.
   std::vector<std::pair<uint64_t, uint64_t>> unsettled;
   bool flushQueued = false;
   // Bytes that reached the data file since the last background flush took
   // them, when the last of them did, and whether a pause timer is armed for
   // them. Under the handle's mutex.
   uint64_t unflushedBytes = 0;
   std::chrono::steady_clock::time_point lastWrite;
   bool flushArmed = false;
   // The first failure of a background flush. A later flush of the same file
   // may report success for data the failed one lost, so the close fails.
   ParvLibError flushError = PARVLIB_SUCCESS;
   // A flush of the link's data or map failed: what it held may be lost,
   // also to a process that dies before any close. Stored in the descriptor
   // at once ("flushFailed"); the next open for writing gives the link a new
   // content id and clears it. While set, no pending grain is trusted.
   bool flushFailed = false;
   // Sets flushFailed and writes the descriptor; a descriptor that cannot be
   // written stays dirty, for the close to try again.
   void NoteFlushFailed();
   // A new random content id, other than the current one and the two
   // reserved values; only in memory.
   void NewContentId();
   // This machine's boot id, "" when the system does not tell it.
   static const std::string& CurrentBootId();
   // True when some grain in [g0, g1) is not kGrainNone.
   bool AnyHeld(uint64_t g0, uint64_t g1) const;
   // Writes the changed map pages to the file, unflushed. REQUIRES: the data
   // of every grain the map names was flushed (SyncData) after it was written.
   ParvLibError WriteMap();
   // WriteMap, then flushes the map file when anything written is unflushed.
   ParvLibError FlushMap();
   // Forgets every grain (map emptied and flushed), then empties the data file.
   ParvLibError ClearAll();

   // Flushes the data file, unless nothing reached it since the last flush.
   ParvLibError SyncData();
   // Data reached the data file (a write completed, grains were released,
   // its size changed): the next SyncData flushes.
   void NoteDataChanged() { dataUnflushed_.store(true, std::memory_order_release); }
   void PunchGrains(uint64_t g0, uint64_t n);
   ParvLibError ReadDataSync(void* buf, uint64_t byteOffset, uint64_t length);
   ParvLibError WriteDataSync(const void* buf, uint64_t byteOffset, uint64_t length);

   static ParvLibError FromKwi(KwiMgr_Result r);

   // Descriptor fields.
   std::string path, dir, stem, extent, mapName;
   std::string parentHint, nativeParentHint, objectId;
   std::string bootId; // the boot whose kGrainPending grains the map may hold
   uint64_t capacity = 0, grainSectors = 8, diskId = 0;
   uint32_t diskType = PARVLIB_DISKTYPE_SPARSE, adapterType = 0, allocType = 1;
   uint32_t cid = 0xfffffffe, parentCid = 0xffffffff;
   std::map<std::string, std::string> ddb;
   bool descriptorDirty = false;

   KwiMgr_File* data = nullptr;

private:
   ParvLibLink() = default;
   ParvLibError LoadMap();
   static constexpr uint64_t kPageBytes = 4096;

public:
   // Limits a descriptor must keep (also against hostile descriptors).
   static constexpr uint64_t kMaxCapacity = 1ull << 46; // sectors: 32 PiB
   static constexpr uint64_t kMaxGrain = 1ull << 14;    // sectors: 8 MiB
private:
   static constexpr uint64_t kGrainsPerPage = kPageBytes * 4;
   // Map pages that hold any bit, by page number; absent pages are all zero.
   std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
   std::vector<uint64_t> dirtyPages_;
   std::unordered_set<uint64_t> pendingPages_; // pages that may hold kGrainPending
   uint64_t dropEpoch_ = 0;                    // counts pending grains made anything but data
   bool mapUnflushed_ = false;                 // pages written since the map's last flush
   NepIO_FileDescriptor map_{-1, 0, nullptr, nullptr};
   int dataFd_ = -1;
   // Set after a change reached the data file, cleared just before a flush
   // begins: a change that completes while the flush runs sets it again.
   std::atomic<bool> dataUnflushed_{false};
};
