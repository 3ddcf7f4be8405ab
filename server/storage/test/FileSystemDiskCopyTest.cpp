// Copies by copy request, hierarchy summaries and the kinds of links.
#include <fstream>
#include <memory>

#include "platform/nep/Nep.h"
#include "platform/olt/Olt.h"
#include "platform/trus/TrusTestHooks.h"
#include "server/storage/FileSystemDisk.h"
#include "server/storage/UpdateBuffer.h"
#include "tests/support/StorageTestEnv.h"
#include "tests/support/TavTestSupport.h"

namespace TavServer {
namespace {

using StorageTest::AlignedBuf;
using StorageTest::Waiter;
constexpr uint64_t kMiB = 1024 * 1024;

class FileSystemDiskCopyTest : public StorageTest::Env {
protected:
   void TearDown() override
   {
      TrusTest_Reset();
      StorageTest::Env::TearDown();
   }
   Kernix::Ref<FileSystemDisk> OpenDisk(const Path& p)
   {
      Kernix::Ref<FileSystemDisk> d;
      TavError err = FileSystemDisk::Open(p, 0x8008, d);
      EXPECT_OK(err);
      return d;
   }
   void Write(const Path& p, uint64_t off, size_t n, int fill)
   {
      auto d = OpenDisk(p);
      AlignedBuf b(n, fill);
      UpdateBuffer ub;
      ub.Set(off, static_cast<uint32_t>(n), b.data());
      Waiter w;
      d->AsyncWrite(ub, w.Fn());
      ASSERT_OK(w.Wait());
      ub.ResetArea();
   }
   std::string Read(const Path& p, uint64_t off, size_t n)
   {
      auto d = OpenDisk(p);
      AlignedBuf b(n);
      Waiter w;
      d->AsyncRead(off, static_cast<uint32_t>(n), b.data(), w.Fn());
      EXPECT_OK(w.Wait());
      return std::string(reinterpret_cast<char*>(b.data()), n);
   }
   ParvLibInfo Info(const Path& p, ParvLibSparseInfo* sparse = nullptr)
   {
      ParvLibHandle h = nullptr;
      EXPECT_EQ(ParvLib_Open(p.FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      ParvLibInfo* info = nullptr;
      EXPECT_EQ(ParvLib_GetInfo(h, &info), PARVLIB_SUCCESS);
      ParvLibInfo copy = *info;
      copy.objectId = copy.parentFileNameHint = copy.nativeParentHint = copy.fileName = nullptr;
      hasParent = info->parentFileNameHint != nullptr;
      if (sparse != nullptr)
         ParvLib_GetSparseDiskInfo(h, sparse);
      ParvLib_FreeInfo(info);
      ParvLib_Close(h);
      return copy;
   }
   std::string Bracket(const Path& p) { return std::string("[") + p.Datastore() + "] " + p.RelPath(); }
   // A base with data in its first 64 KiB and a child over it with 8 KiB
   // at 1 MiB.
   void MakeChain()
   {
      base = DiskPath(ds1, "base.zimg");
      child = DiskPath(ds1, "child.zimg");
      CreateDisk(base, 4 * kMiB);
      Write(base, 0, 64 * 1024, 'b');
      std::optional<std::string> uri;
      ASSERT_OK(FileSystemDisk::CreateChildDisk(base, child, {}, uri));
      Write(child, kMiB, 8192, 'c');
   }
   Olt::CopySpec Spec(const Path& src, const Path& dst, std::shared_ptr<Olt::VirtualDiskSpec> ds)
   {
      Olt::CopySpec s;
      s.source.datastorePath = Bracket(src);
      s.destination.datastorePath = Bracket(dst);
      s.diskSpec = std::move(ds);
      s.options.reportProgress = true;
      return s;
   }

   Path base, child;
   bool hasParent = false;
};

TEST_F(FileSystemDiskCopyTest, StandaloneCopiesTakeTheFormTheSpecificationAsks)
{
   MakeChain();
   const std::string shown = Read(child, 0, 2 * kMiB);
   auto flat = std::make_shared<Olt::KvolFlatDiskSpec>();
   flat->adapterType = Olt::VirtualDiskSpec::ADAPTERTYPE_BUSLOGIC;
   flat->allocateType = Olt::FlatDiskSpec::ALLOCATETYPE_PREZEROEDTHICK;
   auto thin = std::make_shared<Olt::KvolFlatDiskSpec>();
   thin->adapterType = Olt::VirtualDiskSpec::ADAPTERTYPE_IDE;
   auto ze = std::make_shared<Olt::ZESparseDiskSpec>();
   ze->grainSize = 32;
   ze->adapterType = Olt::VirtualDiskSpec::ADAPTERTYPE_PARALLELSCSI;
   auto zeDefault = std::make_shared<Olt::ZESparseDiskSpec>();
   struct Case {
      std::shared_ptr<Olt::VirtualDiskSpec> spec;
      uint32_t diskType, allocType, adapterType;
      uint64_t grain;
   } cases[] = {
      {flat, PARVLIB_DISKTYPE_FLAT, 4, 2, 8},
      {thin, PARVLIB_DISKTYPE_FLAT, 1, 1, 8},
      {ze, PARVLIB_DISKTYPE_ZESPARSE, 1, 3, 32},
      {zeDefault, PARVLIB_DISKTYPE_ZESPARSE, 1, 0, 8}, // the source's grain
   };
   int n = 0;
   for (const Case& c : cases) {
      const Path dst = DiskPath(ds2, "copy" + std::to_string(n++) + ".zimg");
      int calls = 0;
      TavError err = FileSystemDisk::CopyDisk(Spec(child, dst, c.spec), [&](int) { return ++calls > 0; });
      ASSERT_OK(err);
      EXPECT_GT(calls, 0) << "progress reaches the caller";
      ParvLibSparseInfo sparse{};
      ParvLibInfo info = Info(dst, &sparse);
      EXPECT_FALSE(hasParent) << n;
      EXPECT_EQ(info.numLinks, 1u);
      EXPECT_EQ(info.diskType, c.diskType) << n;
      EXPECT_EQ(info.allocType, c.allocType) << n;
      EXPECT_EQ(info.adapterType, c.adapterType) << n;
      EXPECT_EQ(sparse.grainSectors, c.grain) << n;
      EXPECT_EQ(Read(dst, 0, 2 * kMiB), shown) << n;
   }
}

TEST_F(FileSystemDiskCopyTest, DeltaCopiesAttachToTheirParent)
{
   MakeChain();
   // The parent at the destination: a copy of the base.
   const Path parent = DiskPath(ds2, "base.zimg");
   ASSERT_OK(FileSystemDisk::Clone(base, parent));
   const std::string shown = Read(child, 0, 2 * kMiB);
   std::string deletable;

   auto delta = std::make_shared<Olt::KvolSparseDiskSpec>();
   delta->srcParentPath = Bracket(base);
   delta->dstParentPath = Bracket(parent);
   delta->retainParent = true;
   const Path d1 = DiskPath(ds2, "delta.zimg");
   TavError err = FileSystemDisk::CopyDisk(Spec(child, d1, delta), nullptr);
   ASSERT_OK(err);
   ParvLibInfo info = Info(d1);
   EXPECT_TRUE(hasParent);
   EXPECT_EQ(info.numLinks, 2u);
   EXPECT_EQ(info.diskType, PARVLIB_DISKTYPE_SPARSE);
   EXPECT_EQ(Read(d1, 0, 2 * kMiB), shown);
   ASSERT_OK(FileSystemDisk::GetDdbKey(parent, "deletable", "", deletable));
   EXPECT_EQ(deletable, "false") << "the parent is kept for its delta";

   // A space-efficient link stays one: it classifies as ze-sparse at the
   // destination.
   auto ze = std::make_shared<Olt::ZESparseDiskSpec>();
   ze->dstParentPath = Bracket(parent);
   const Path dz = DiskPath(ds2, "ze.zimg");
   ASSERT_OK(FileSystemDisk::CopyDisk(Spec(child, dz, ze), nullptr));
   info = Info(dz);
   EXPECT_TRUE(hasParent);
   EXPECT_EQ(info.diskType, PARVLIB_DISKTYPE_ZESPARSE);
   EXPECT_EQ(Read(dz, 0, 2 * kMiB), shown);
   FileSystemDisk::HierarchySummary kinds;
   ASSERT_OK(FileSystemDisk::GetHierarchyInfo(dz, false, kinds));
   EXPECT_EQ(kinds.diskKind, FileSystemDisk::kDiskKindZeSparse);

   // A kvol-sparse description without a parent is refused.
   auto noParent = std::make_shared<Olt::KvolSparseDiskSpec>();
   err = FileSystemDisk::CopyDisk(Spec(child, DiskPath(ds2, "np.zimg"), noParent), nullptr);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("names no parent"), std::string::npos) << err.Summarize();

   // A native child the storage cannot make is copied as an ordinary delta.
   auto native = std::make_shared<Olt::NativeChildDiskSpec>();
   native->dstParentPath = Bracket(parent);
   const Path d2 = DiskPath(ds2, "native.zimg");
   err = FileSystemDisk::CopyDisk(Spec(child, d2, native), nullptr);
   ASSERT_OK(err);
   EXPECT_EQ(Read(d2, 0, 2 * kMiB), shown);

   // A parent that is not a disk: nothing is left at the destination.
   auto orphan = std::make_shared<Olt::KvolSparseDiskSpec>();
   orphan->dstParentPath = Bracket(DiskPath(ds2, "missing.zimg"));
   const Path d3 = DiskPath(ds2, "orphan.zimg");
   err = FileSystemDisk::CopyDisk(Spec(child, d3, orphan), nullptr);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Could not clone source delta disk to"), std::string::npos) << err.Summarize();
   EXPECT_FALSE(Nep_Exists(d3.FullPath().c_str()));
}

TEST_F(FileSystemDiskCopyTest, CopyOntoAnExistingDiskNeedsOverwrite)
{
   MakeChain();
   const Path dst = DiskPath(ds2, "taken.zimg");
   CreateDisk(dst, kMiB);
   Write(dst, 0, 4096, 'x');
   auto flat = std::make_shared<Olt::KvolFlatDiskSpec>();
   Olt::CopySpec spec = Spec(child, dst, flat);
   TavError err = FileSystemDisk::CopyDisk(spec, nullptr);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Destination already contains a file/disk/directory with the same name"),
             std::string::npos)
      << err.Summarize();
   EXPECT_EQ(Read(dst, 0, 4096), std::string(4096, 'x')) << "the destination is left as it was";
   spec.options.overwrite = true;
   ASSERT_OK(FileSystemDisk::CopyDisk(spec, nullptr));
   EXPECT_EQ(Read(dst, 0, 2 * kMiB), Read(child, 0, 2 * kMiB));
}

TEST_F(FileSystemDiskCopyTest, CopyErrors)
{
   MakeChain();
   auto flat = std::make_shared<Olt::KvolFlatDiskSpec>();
   struct Case {
      std::string source, destination, text;
   } cases[] = {
      {Bracket(DiskPath(ds1, "none.zimg")), Bracket(DiskPath(ds2, "a.zimg")), "Cannot open source disk to copy"},
      {"[" + ds1 + "] ../escape.zimg", Bracket(DiskPath(ds2, "b.zimg")), "Invalid source of disk copy"},
      {Bracket(child), "", "Invalid destination of disk copy"},
   };
   for (const Case& c : cases) {
      Olt::CopySpec spec;
      spec.source.datastorePath = c.source;
      spec.destination.datastorePath = c.destination;
      spec.diskSpec = flat;
      TavError err = FileSystemDisk::CopyDisk(spec, nullptr);
      ASSERT_ERR(err) << c.text;
      EXPECT_NE(err.Summarize().find(c.text), std::string::npos) << err.Summarize();
   }
   // A progress function that stops the copy fails it.
   TavError err = FileSystemDisk::CopyDisk(Spec(child, DiskPath(ds2, "stopped.zimg"), flat), [](int) { return false; });
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Could not clone source disk to"), std::string::npos) << err.Summarize();
}

TEST_F(FileSystemDiskCopyTest, LinkKinds)
{
   struct Case {
      uint32_t createType, variant;
      bool native;
      uint32_t kind;
   } cases[] = {
      {12, 0, true, 6},  {2, 0, false, 3},  {7, 0, false, 3},  {12, 1, false, 3}, {27, 0, false, 3},
      {3, 0, false, 0},  {8, 0, false, 0},  {11, 0, false, 1}, {11, 1, false, 2}, {11, 3, false, 2},
      {11, 4, false, 0}, {16, 0, false, 5}, {26, 1, false, 4}, {99, 0, false, 7}, {0, 0, false, 7},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(FileSystemDisk::ClassifyDiskKind(c.createType, c.variant, c.native), c.kind)
         << c.createType << "/" << c.variant << "/" << c.native;
   }
}

TEST_F(FileSystemDiskCopyTest, HierarchySummaries)
{
   // A flat base (thin) under a sparse child.
   base = DiskPath(ds1, "flat.zimg");
   child = DiskPath(ds1, "top.zimg");
   ASSERT_EQ(ParvLib_CreateDisk(base.FullPath().c_str(), 2048, PARVLIB_DISKTYPE_FLAT, 0, 0), PARVLIB_SUCCESS);
   std::optional<std::string> uri;
   ASSERT_OK(FileSystemDisk::CreateChildDisk(base, child, {}, uri));
   constexpr uint32_t kUnset = 99;
   struct Case {
      Path disk;
      bool wholeChain;
      uint32_t diskKind, baseKind, deltaKind;
   } cases[] = {
      {child, true, 3, 2, 3},
      {child, false, 3, kUnset, 3}, // the walk stops at the disk: no base seen
      {base, false, 2, 2, kUnset},
      {base, true, 2, 2, kUnset},
   };
   for (const Case& c : cases) {
      FileSystemDisk::HierarchySummary out{kUnset, kUnset, kUnset};
      TavError err = FileSystemDisk::GetHierarchyInfo(c.disk, c.wholeChain, out);
      ASSERT_OK(err);
      EXPECT_EQ(out.diskKind, c.diskKind) << c.disk.Basename() << c.wholeChain;
      EXPECT_EQ(out.baseKind, c.baseKind) << c.disk.Basename() << c.wholeChain;
      EXPECT_EQ(out.deltaKind, c.deltaKind) << c.disk.Basename() << c.wholeChain;
   }

   FileSystemDisk::HierarchySummary out{kUnset, kUnset, kUnset};
   TavError err = FileSystemDisk::GetHierarchyInfo(DiskPath(ds1, "none.zimg"), true, out);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to open disk"), std::string::npos);
   EXPECT_EQ(out.diskKind, kUnset) << "nothing is filled on failure";

   // A disk with an object asks the object library about native snapshots.
   {
      auto d = OpenDisk(base);
      ASSERT_OK(d->SetObjectId("obj-1"));
   }
   ASSERT_OK(FileSystemDisk::GetHierarchyInfo(child, true, out));
   TrusTest_FailCall("TrusLib_IsCapabilitySupportedByObjID", TRUSLIB_ERR_GENERIC, 1);
   err = FileSystemDisk::GetHierarchyInfo(base, true, out);
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("Failed to determine native snapshot capability"), std::string::npos)
      << err.Summarize();
}

TEST_F(FileSystemDiskCopyTest, ConsolidationStopsWhenTheObjectLibraryCannotAnswer)
{
   MakeChain();
   {
      auto d = OpenDisk(base);
      ASSERT_OK(d->SetObjectId("obj-base"));
   }
   TrusTest_FailCall("TrusLib_IsCapabilitySupportedByObjID", TRUSLIB_ERR_GENERIC, 1);
   Waiter w;
   FileSystemDisk::ConsolidateLinks(base, child, w.Fn(), nullptr);
   TavError err = w.Wait();
   ASSERT_ERR(err);
   const std::string text = err.Summarize();
   EXPECT_NE(text.find("Failed to obtain native running point constant URI capability for disk"), std::string::npos)
      << text;
   EXPECT_NE(text.find("Error getting disk info needed for consolidation"), std::string::npos) << text;
   // Nothing was combined: the child still holds its data over the base.
   EXPECT_EQ(Read(child, kMiB, 8192), std::string(8192, 'c'));
   EXPECT_TRUE(Nep_Exists(child.FullPath().c_str()));

   // The library answers again: an ordinary chain is combined.
   Waiter again;
   FileSystemDisk::ConsolidateLinks(base, child, again.Fn(), nullptr);
   ASSERT_OK(again.Wait());
   EXPECT_EQ(Read(base, kMiB, 8192), std::string(8192, 'c'));
}

TEST_F(FileSystemDiskCopyTest, ConsolidationDropsTheTopMostNativeSnapshot)
{
   // base: the descriptor of a native snapshot; s1: a link resting on it only
   // through its native parent hint; top: an ordinary redo log of s1.
   const Path nativeBase = DiskPath(ds1, "nb.zimg");
   const Path s1 = DiskPath(ds1, "nb-s1.zimg");
   const Path top = DiskPath(ds1, "nb-top.zimg");
   CreateDisk(nativeBase, 4 * kMiB);
   Write(nativeBase, 0, 8192, 'n');
   CreateDisk(s1, 4 * kMiB);
   Write(s1, 8192, 8192, 's');
   {
      std::ofstream d(s1.FullPath(), std::ios::app);
      d << "nativeParentHint = \"nb.zimg\"\n";
   }
   std::optional<std::string> uri;
   ASSERT_OK(FileSystemDisk::CreateChildDisk(s1, top, {}, uri));
   Write(top, 16384, 8192, 't');

   Waiter w;
   FileSystemDisk::ConsolidateDiskLinks({nativeBase, s1, top}, w.Fn(), nullptr);
   TavError err = w.Wait();
   ASSERT_OK(err);
   // The base's place is taken by s1 with top combined into it.
   EXPECT_FALSE(Nep_Exists(s1.FullPath().c_str()));
   EXPECT_FALSE(Nep_Exists(top.FullPath().c_str()));
   EXPECT_EQ(Read(nativeBase, 0, 8192), std::string(8192, '\0')) << "the native snapshot's data is gone";
   EXPECT_EQ(Read(nativeBase, 8192, 8192), std::string(8192, 's'));
   EXPECT_EQ(Read(nativeBase, 16384, 8192), std::string(8192, 't'));
   ParvLibInfo info = Info(nativeBase);
   EXPECT_FALSE(hasParent);
   EXPECT_EQ(info.numLinks, 1u);
}

TEST_F(FileSystemDiskCopyTest, NativeChainsAreMergedByTheStorageOrRefused)
{
   // Three standalone links with objects; native ones keep a constant
   // running-point URI, the later ones name their native parent.
   const Path links[] = {DiskPath(ds1, "o0.zimg"), DiskPath(ds1, "o1.zimg"), DiskPath(ds1, "o2.zimg")};
   for (int i = 0; i < 3; ++i) {
      CreateDisk(links[i], kMiB);
      auto d = OpenDisk(links[i]);
      ASSERT_OK(d->SetObjectId("obj-" + std::to_string(i)));
   }
   auto consolidate = [&](std::vector<Path> chain) {
      Waiter w;
      FileSystemDisk::ConsolidateDiskLinks(chain, w.Fn(), nullptr);
      TavError err = w.Wait();
      return err ? err.Summarize() : std::string("ok");
   };
   auto native = [&](int i, bool on) {
      TrusTest_SetCapability(("obj-" + std::to_string(i)).c_str(), "nativeRpUriConst", on);
   };

   native(0, true);
   EXPECT_NE(consolidate({links[0], links[1], links[2]}).find("Attempted to consolidate a mixed or invalid hierarchy"),
             std::string::npos);
   native(1, true);
   native(2, true);
   EXPECT_NE(consolidate({links[0], links[1]}).find("Attempted to consolidate an invalid hierarchy"), std::string::npos)
      << "a native link past the base without a native parent hint";
   for (int i : {1, 2}) {
      std::ofstream d(links[i].FullPath(), std::ios::app);
      d << "nativeParentHint = \"o" << i - 1 << ".zimg\"\n";
   }
   // All native: merged pairwise from the top by the storage, which this
   // host does not have; the first pair tried is the top one.
   const std::string text = consolidate({links[0], links[1], links[2]});
   EXPECT_NE(text.find("Error consolidating " + links[2].FullPath() + " and " + links[1].FullPath()), std::string::npos)
      << text;
   EXPECT_EQ(consolidate({links[0]}), "ok") << "one native link is nothing to merge";

   // The hierarchy summary reports native links.
   TrusTest_SetCapability("obj-0", "nativePossible", 1);
   FileSystemDisk::HierarchySummary out;
   ASSERT_OK(FileSystemDisk::GetHierarchyInfo(links[0], true, out));
   EXPECT_EQ(out.diskKind, FileSystemDisk::kDiskKindNative);
   EXPECT_EQ(out.baseKind, FileSystemDisk::kDiskKindNative);
}

} // namespace
} // namespace TavServer
