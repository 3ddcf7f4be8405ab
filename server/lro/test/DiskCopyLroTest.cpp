/*
 * Checks what DiskCopyLro prepares at validation, how its run passes on progress, cancels and
 * errors, and what a copy leaves on disk. The validation and run tests put hooks in place of the
 * storage services, installed before the operation is created and reset by HooksScope. The chain
 * test installs none here and compares the sectors of source and destination files. CheckValid
 * comes before Run throughout, and the copy specs can be inspected as soon as it has returned.
 */
#include "server/lro/DiskCopyLro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "server/lro/DiskCopyOptions.h"
#include "server/lro/LroStorageServices.h"
#include "tests/support/DiskChainFixture.h"
#include "tests/support/TavTestSupport.h"
#include "types/TavReplica.h"

namespace {

using namespace TavServer;
using LroStorageServices::Hooks;

// The destructor resets the hooks even when a failed ASSERT leaves the test early, so one test's
// hooks cannot reach the next.
struct HooksScope {
   explicit HooksScope(const Hooks& h) { LroStorageServices::Install(h); }
   ~HooksScope() { LroStorageServices::Reset(); }
};

// Both hooks give the same answer for any path, and they capture by value because they are called
// after this function has returned. No copy hook is set; a test that needs one adds it.
Hooks KindsAndCaps(uint32_t top, uint32_t base, uint32_t caps)
{
   Hooks h;
   h.diskType = [top, base](const Path&, bool, FileSystemDisk::HierarchySummary& out) {
      out.diskKind = top;
      out.baseKind = base;
      return TavError::NONE;
   };
   h.copyCapabilities = [caps](const Path&, uint32_t& out) {
      out = caps;
      return TavError::NONE;
   };
   return h;
}

// A child copy names both parents, the source's and the destination's; without them the parameters
// describe a whole disk.
DiskCopyLro::Params SomeParams(bool child)
{
   DiskCopyLro::Params p;
   p.srcPath = Path("dsA", "src/a.zimg");
   p.dstPath = Path("dsB", "dst/a.zimg");
   if (child) {
      p.srcParentPath = Path("dsA", "src/base.zimg");
      p.dstParentPath = Path("dsB", "dst/base.zimg");
   }
   return p;
}

TEST(DiskCopyLroValidate, TypeAndSpecOfEachSourceAndDestination)
{
   using L = LroStorageServices::CopyCapability;
   // top and base are the kinds that the diskType hook reports and caps the copy capabilities;
   // want is the expected CopyType and kind the expected KindName of the disk spec.
   struct Case {
      const char* name;
      uint32_t top, base;
      bool classifyByBase, child, native;
      uint32_t caps;
      uint32_t want;
      const char* kind;
   };
   // The first two rows carry base kind 7, which the next test shows to be refused when it is
   // used, so they also prove that the base is ignored without classifyByBase. With that flag, top
   // 3 over base 1 gives type 1. The two rows that offer both ZeSparse and KvolSparse differ in
   // the source kind alone: a child of kind 3 is copied as 3, one of kind 4 as 4.
   const Case cases[] = {
      {"prealloc thick whole", 0, 7, false, false, false, 0, 0, "kvolFlat"},
      {"prezeroed thick whole", 1, 7, false, false, false, 0, 1, "kvolFlat"},
      {"sparse top copies flat", 3, 0, false, false, false, 0, 3, "kvolFlat"},
      {"by base", 3, 1, true, false, false, 0, 1, "kvolFlat"},
      {"native child without native dest", 4, 4, false, true, true, L::kCopyZeSparse, 6, "nativeChild"},
      {"native dest", 3, 3, false, true, false, L::kCopyNative, 6, "nativeChild"},
      {"ze child to ze+qarn", 4, 4, false, true, false, L::kCopyZeSparse | L::kCopyQarnSparse, 3, "kvolSparse"},
      {"ze child to ze only", 4, 4, false, true, false, L::kCopyZeSparse, 4, "zeSparse"},
      {"kvol child to ze+kvol", 3, 3, false, true, false, L::kCopyZeSparse | L::kCopyKvolSparse, 3, "kvolSparse"},
      {"ze child to ze+kvol", 4, 4, false, true, false, L::kCopyZeSparse | L::kCopyKvolSparse, 4, "zeSparse"},
      {"child, no ze", 2, 2, false, true, false, L::kCopyKvolSparse, 3, "kvolSparse"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      HooksScope hooks(KindsAndCaps(c.top, c.base, c.caps));
      DiskCopyLro::Params p = SomeParams(c.child);
      p.classifyByBase = c.classifyByBase;
      p.useNativeSnapshots = c.native;
      p.storageProfile = "gold";
      Kernix::Ref<DiskCopyLro> op = DiskCopyLro::Create(p);
      // Nothing is run in this test: validation alone has to settle the copy type and build the
      // spec.
      ASSERT_OK(op->CheckValid());
      EXPECT_EQ(op->CopyType(), c.want);
      ASSERT_EQ(op->CopySpecs().size(), 1u);
      const Olt::CopySpec& spec = op->CopySpecs()[0];
      EXPECT_EQ(spec.source.datastorePath, p.srcPath.BracketPath());
      EXPECT_EQ(spec.destination.datastorePath, p.dstPath.BracketPath());
      ASSERT_TRUE(spec.diskSpec);
      EXPECT_STREQ(spec.diskSpec->KindName(), c.kind);
      EXPECT_EQ(spec.diskSpec->adapterType, Olt::VirtualDiskSpec::ADAPTERTYPE_PARALLELSCSI);
      EXPECT_EQ(spec.diskSpec->objectText.value_or(""), "gold");
      if (const auto* flat = dynamic_cast<const Olt::FlatDiskSpec*>(spec.diskSpec.get())) {
         // Type 0 maps to preallocated thick and 1 to prezeroed thick; the remaining flat row, of
         // type 3, maps to thin.
         const auto want = c.want == 0   ? Olt::FlatDiskSpec::ALLOCATETYPE_PREALLOCTHICK
                           : c.want == 1 ? Olt::FlatDiskSpec::ALLOCATETYPE_PREZEROEDTHICK
                                         : Olt::FlatDiskSpec::ALLOCATETYPE_THIN;
         EXPECT_EQ(flat->allocateType, want);
      }
      if (const auto* sparse = dynamic_cast<const Olt::SparseDiskSpec*>(spec.diskSpec.get())) {
         // Parents are expected as full paths behind empty brackets, unlike source and
         // destination, which use BracketPath.
         EXPECT_EQ(sparse->srcParentPath, "[] " + p.srcParentPath->FullPath());
         EXPECT_EQ(sparse->dstParentPath, "[] " + p.dstParentPath->FullPath());
      }
      EXPECT_EQ(spec.operationType, Olt::CopySpec::OPERATIONTYPE_COPY);
      // A copy of type 1 must not defer zeroing, whatever the option says; the other types follow
      // the option.
      EXPECT_EQ(op->DeferredZero(), DiskCopyOptions::allowOltDeferredZeroOpt && c.want != 1);
      // All seven settings are given: on, on, off, off, deferred zero, off, on.
      const Olt::CopySpec::CopyOptions& o = spec.options;
      EXPECT_TRUE(o.overwrite && o.failFast && o.reportProgress);
      EXPECT_FALSE(o.linkedClone || o.preserveIdentity || o.independent);
      ASSERT_TRUE(o.deferredZero.has_value());
      EXPECT_EQ(*o.deferredZero, op->DeferredZero());
   }
}

TEST(DiskCopyLroValidate, UncopyableSourcesFailBeforeAnyCopy)
{
   std::atomic<int> copies{0};
   struct Case {
      const char* name;
      uint32_t top, base;
      bool classifyByBase;
      std::string comment;
   };
   const Case cases[] = {
      {"pdx", 5, 7, false, "PDX disk copy is not supported for "},
      {"unknown base", 3, 7, true, "Unknown disk type for "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Hooks h = KindsAndCaps(c.top, c.base, 0);
      h.copy = [&](auto&&...) {
         ++copies;
         return TavError::NONE;
      };
      HooksScope hooks(h);
      DiskCopyLro::Params p = SomeParams(false);
      p.classifyByBase = c.classifyByBase;
      Kernix::Ref<DiskCopyLro> op = DiskCopyLro::Create(p);
      TavError err = op->CheckValid();
      ASSERT_ERR(err);
      EXPECT_NE(err.Summarize().find(c.comment + p.srcPath.BracketPath()), std::string::npos) << err.Summarize();
      // Run was not called: CheckValid stores the error as the result, and that alone finishes the
      // operation.
      EXPECT_EQ(op->GetState(), TavLro::Failed);
   }
   EXPECT_EQ(copies.load(), 0);

   // The disk layer's own answer for a source it cannot classify.
   DiskCopyLro::Params p = SomeParams(false);
   // The HooksScope of the loop has ended, so the hooks are reset and the fixed kinds no longer
   // answer.
   p.srcPath = Path("dsA", "src/missing.zimg");
   TavError err = DiskCopyLro::Create(p)->CheckValid();
   ASSERT_ERR(err);
   EXPECT_NE(err.Summarize().find("On getting disk type."), std::string::npos) << err.Summarize();
}

TEST(DiskCopyLroRun, ProgressCancelAndTheNoSingleHostIdentity)
{
   Hooks h = KindsAndCaps(2, 2, 0);
   // Declared ahead of the hook that captures it by reference, and assigned before Run leads to
   // that hook.
   Kernix::Ref<DiskCopyLro> op;
   std::vector<std::string> datastores;
   bool goOnAfterCancel = true;
   h.copy = [&](const std::vector<std::string>& ds, const std::vector<Olt::CopySpec>&,
                const LroStorageServices::CopyProgressFn& progress, bool) {
      datastores = ds;
      EXPECT_TRUE(progress(40));
      // The cancel comes from inside the copy, while the operation's body is still running. The
      // progress call before it returns true, and the one after it must return false, which is how
      // the copy learns that it should stop.
      op->Cancel();
      goOnAfterCancel = progress(60);
      return TavError::NewTav(TavErrorCode::TaskCanceled).Comment("copy stopped");
   };
   HooksScope hooks(h);
   DiskCopyLro::Params p = SomeParams(false);
   p.srcPath = Path("dsA", "g/a.zimg");
   p.dstPath = Path("dsB", "g/a.zimg");
   op = DiskCopyLro::Create(p);
   ASSERT_OK(op->CheckValid());
   TavError err = op->Run();
   EXPECT_FALSE(goOnAfterCancel);
   EXPECT_EQ(datastores, (std::vector<std::string>{"dsA", "dsB"}));
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::TaskCanceled);
   // The hook's error keeps its code and gains the operation's own context, which names both
   // paths.
   EXPECT_NE(
      err.Summarize().find("In DiskCopyLro for path " + p.srcPath.BracketPath() + " to " + p.dstPath.BracketPath()),
      std::string::npos);

   // 110 names the disk and where its source lies.
   h.copy = [](auto&&...) { return TavError::NewTav(TavErrorCode::NoSingleHostForOlt); };
   // Replaces the installed hooks inside the same HooksScope, which still resets them when the
   // test ends.
   LroStorageServices::Install(h);
   ASSERT_OK(StringToDiskID("disk-110", p.diskId));
   // A new operation is needed because a finished one keeps its first result.
   op = DiskCopyLro::Create(p);
   ASSERT_OK(op->CheckValid());
   err = op->Run();
   ASSERT_TAV_CODE(err, TavErrorClass::Tav, TavErrorCode::NoSingleHostForOlt);
   auto spec = err.GetSpec();
   ASSERT_TRUE(spec.has_value());
   const auto* ident = dynamic_cast<const Tav::Replica::IdentSpec*>(spec->get());
   ASSERT_NE(ident, nullptr);
   EXPECT_EQ(ident->id, "disk-110");
   const auto* loc = dynamic_cast<const Tav::Replica::HostFilePathLocation*>(ident->location.get());
   ASSERT_NE(loc, nullptr);
   // dsA and the path belong to the source; dsB here would mean that the destination had been
   // reported.
   EXPECT_EQ(loc->hostDatastoreUUID, "dsA");
   EXPECT_EQ(loc->hostPathname, "g/a.zimg");
}

class DiskCopyLroChainTest : public DiskChain::DiskChainTest {
protected:
   std::string Tag() const override { return "dcc"; }

   // The first n sectors of a disk.
   std::vector<uint8_t> Read(const Path& p, uint64_t n)
   {
      ParvLibHandle h = nullptr;
      // The checks use EXPECT because ASSERT cannot leave a function that returns a value, so a
      // failed open is recorded and the code goes on.
      EXPECT_EQ(ParvLib_Open(p.FullPath().c_str(), 1, &h), PARVLIB_SUCCESS);
      DiskChain::Aligned buf(n * PARVLIB_SECTOR_SIZE);
      EXPECT_EQ(DiskChain::Io(false, h, 0, n, buf.data), PARVLIB_SUCCESS);
      ParvLib_Close(h);
      // The bytes are copied into a vector because buf is released on return.
      return std::vector<uint8_t>(buf.data, buf.data + buf.size);
   }
};

TEST_F(DiskCopyLroChainTest, ChainCopiesIntoOneDiskAndALinkOntoACopiedParent)
{
   MakeChain(3);
   const uint64_t n = DiskChain::kRun * 5;
   const Path top = dir.Join("inst2.zimg");
   // A sibling directory lets the copies keep the file names of their sources.
   const Path other = dir.Dirname().Join(dir.Basename() + "-dst");
   std::filesystem::create_directories(other.FullPath());
   const Path flat = other.Join("flat.zimg");
   DiskCopyLro::Params p;
   p.groupId = g;
   p.diskId = d;
   p.srcPath = top;
   p.dstPath = flat;
   Kernix::Ref<DiskCopyLro> op = DiskCopyLro::Create(p);
   ASSERT_OK(op->CheckValid());
   ASSERT_OK(op->Run());
   // No parent was given for flat.zimg, so equal sectors show that the content of the whole chain
   // went into one disk.
   EXPECT_EQ(Read(flat, n), Read(top, n));

   // The base, then the first link as a delta onto the copied base.
   p.srcPath = dir.Join("base.zimg");
   p.dstPath = other.Join("base.zimg");
   {
      // The base has to be copied first, since the link below names this copy as its destination
      // parent.
      Kernix::Ref<DiskCopyLro> base = DiskCopyLro::Create(p);
      ASSERT_OK(base->CheckValid());
      ASSERT_OK(base->Run());
   }
   // The parents take over the base's paths before srcPath and dstPath move on to the link; in the
   // other order inst1.zimg would be named as its own parent.
   p.srcParentPath = p.srcPath;
   p.dstParentPath = p.dstPath;
   p.srcPath = dir.Join("inst1.zimg");
   p.dstPath = other.Join("inst1.zimg");
   op = DiskCopyLro::Create(p);
   ASSERT_OK(op->CheckValid());
   ASSERT_OK(op->Run());
   EXPECT_EQ(Read(p.dstPath, n), Read(p.srcPath, n));

   // Undo removes the copy; an undo of a copy that is not there does nothing.
   op->Undo();
   EXPECT_FALSE(std::filesystem::exists(p.dstPath.FullPath()));
   op->Undo();
}

} // namespace
