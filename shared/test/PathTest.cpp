/*
 * Checks the value type that turns several spellings of a datastore path into a datastore name and
 * a normalized relative path, refusing names that would climb out of the datastore. Cases build a
 * Path, then compare its parts, its full and bracket forms, or its error text. Absolute forms
 * depend on a process-wide volumes root, which is read into kRoot before the tests run and used to
 * build the expected paths. A test that changes the root must put it back for the others.
 */
#include "shared/Path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared/TavError.h"
#include "shared/TavMsgFmt.h"
#include "types/TavReplica.h"
#include "tests/support/TavTestSupport.h"

namespace {

// The default root: the volumes folder of the program's temporary host root.
// It is read here, before main, so the temporary root is made first.
const std::string kRoot = (TavTest::UseTempHostRoot(), Path::VolumesRoot());

// Replaces a leading "<root>" by the volumes root without its slash.
std::string Rooted(const std::string& text)
{
   const std::string marker = "<root>";
   const size_t at = text.find(marker);
   // kRoot ends in a slash, which is cut because the cases write their own after the marker:
   // "<root>/ds3" becomes kRoot + "ds3". Text before the marker, such as spaces or "[]", is kept.
   return at == std::string::npos
             ? text
             : text.substr(0, at) + kRoot.substr(0, kRoot.size() - 1) + text.substr(at + marker.size());
}

TEST(PathTest, TheDefaultRootIsTheHostLayoutsVolumesFolder)
{
   // The final slash matters: Rooted drops the last character, and expected full paths append the
   // datastore name directly.
   EXPECT_EQ(kRoot, TavTest::ProcessHostRoot() + "/kvol/volumes/");
}

// One spelling and the parts it must give. The two parts are compared only when valid is true.
struct ParseCase {
   std::string text;
   bool valid;
   std::string datastore;
   std::string relpath;
};

TEST(PathTest, ParseForms)
{
   // A bracketed name needs a space after it, so "[ds1] " is the datastore's root while "[ds1]"
   // fails. Empty brackets announce an absolute path, which has to lie under the current root;
   // "/kvol/volumes/ds3" fails because the root here is a temporary one. Runs of slashes collapse
   // and a trailing one goes, so "a//b/" gives "a/b".
   const ParseCase cases[] = {
      {"[ds1] a//b/", true, "ds1", "a/b"},
      {"[ds1] ", true, "ds1", ""},
      {"[ds1] ///x", true, "ds1", "x"},
      {"[ds1]a", false, "", ""},
      {"[ds1]", false, "", ""},
      {"[]   <root>///ds2//x/y", true, "ds2", "x/y"},
      {"<root>/ds3", true, "ds3", ""},
      {"  <root>/ds3/vm/disk.zimg", true, "ds3", "vm/disk.zimg"},
      {"/kvol/volumes/ds3", false, "", ""},
      {"[my ds] vm 1/disk.zimg", true, "my ds", "vm 1/disk.zimg"},
      {"/other/ds/x", false, "", ""},
      {"", false, "", ""},
   };
   for (const ParseCase& c : cases) {
      SCOPED_TRACE(c.text);
      Path p(Rooted(c.text));
      ASSERT_EQ(p.IsValid(), c.valid) << p.ErrorMessage();
      if (!c.valid) {
         // Every failed parse gives the message for an empty datastore, even for "[ds1]a", where a
         // name was written.
         EXPECT_EQ(p.ErrorMessage(), "Invalid datastore.  Cannot be empty.");
         EXPECT_ERR(p.GetError());
         continue;
      }
      EXPECT_OK(p.GetError());
      EXPECT_EQ(p.Datastore(), c.datastore);
      EXPECT_EQ(p.RelPath(), c.relpath);
      // With an empty relative path the full path still ends in a slash, as in kRoot + "ds1/".
      EXPECT_EQ(p.FullPath(), kRoot + c.datastore + "/" + c.relpath);
      EXPECT_EQ(p.BracketPath(), "[] " + p.FullPath());
      // Every valid path reads back from its bracket form.
      EXPECT_EQ(Path(p.BracketPath()), p);
   }
}

TEST(PathTest, ParseBracketDsPathLeavesOutputsOnFailure)
{
   // The old values must survive a failed parse, so a caller may pass strings already in use.
   std::string ds = "keep";
   std::string rel = "keep";
   TavError err = Path::ParseBracketDsPath("nothing", ds, rel);
   ASSERT_ERR(err);
   EXPECT_EQ(err.GetBody()->messages, std::vector<std::string>{"Cannot parse path nothing"});
   EXPECT_EQ(ds, "keep");
   EXPECT_EQ(rel, "keep");
}

// A valid path never names anything outside its datastore.
TEST(PathTest, RefusesEscapesAndNul)
{
   // Given as two parts, a path skips the bracket parser, so the parts themselves are checked: no
   // "." or ".." as a component, no slash in the datastore, no NUL. The explicit length 3 keeps
   // the NUL in the string; without it "d\0s" would shrink to the ordinary name "d".
   const std::pair<std::string, std::string> bad[] = {
      {"..", "x"},
      {".", "x"},
      {"ds", "../../etc/passwd"},
      {"ds", "a/../b"},
      {"ds", "a/./b"},
      {"ds", ".."},
      {"ds", "a/.."},
      {"a/b", "x"},
      {"", "x"},
      {std::string("d\0s", 3), "x"},
      {"ds", std::string("a\0b", 3)},
   };
   for (const auto& [ds, rel] : bad) {
      SCOPED_TRACE(ds + " | " + rel);
      Path p(ds, rel);
      EXPECT_FALSE(p.IsValid());
      EXPECT_ERR(p.GetError());
   }
   // Parsed text meets the same refusals. In the third line ".." lands in the datastore's place,
   // right after the root.
   EXPECT_FALSE(Path("[..] etc/passwd").IsValid());
   EXPECT_FALSE(Path("[ds] ../../etc/passwd").IsValid());
   EXPECT_FALSE(Path(kRoot + "../etc").IsValid());
   EXPECT_EQ(Path("a/b", "x").ErrorMessage(), "Invalid datastore a/b.  Cannot contain '/'.");
   // Names that merely start with dots are ordinary names.
   EXPECT_TRUE(Path("ds", ".tav/..x/...").IsValid());
   // Join does not fold ".." into its parent: "a/b" joined with ".." is an error, not "a".
   EXPECT_ERR(Path("ds", "a/b").Join("..").GetError());
}

// A name the host could never make is refused up front: one of more than
// 255 bytes, or a whole path of more than 4095.
TEST(PathTest, RefusesNamesAndPathsTooLongForTheHost)
{
   // Only the length of this string is used: it is what remains of 4095 after the root and "ds/".
   // As a single name it would break the limit of 255.
   const std::string under4k(4095 - kRoot.size() - std::string("ds/").size(), 'p');
   std::string longest;
   // Each round adds a 255-byte name and a slash, and the loop stops with at most 255 bytes to go,
   // which fit in one last name. For a length of 4000, 15 rounds give 3840 and the last name takes
   // 160.
   while (longest.size() + 256 <= under4k.size()) {
      longest += std::string(255, 'p') + "/";
   }
   longest += std::string(under4k.size() - longest.size(), 'p');
   // The 256-byte name stands between two short ones, so checking only the last component would
   // miss it.
   const struct {
      const char* name;
      std::string datastore;
      std::string rel;
      bool valid;
   } cases[] = {
      {"a name of 255", "ds", std::string(255, 'n'), true},
      {"a name of 256", "ds", "a/" + std::string(256, 'n') + "/b", false},
      {"a datastore of 255", std::string(255, 'd'), "x", true},
      {"a datastore of 256", std::string(256, 'd'), "x", false},
      {"a path of 4095", "ds", longest, true},
      {"a path of 4096", "ds", longest + "/q", false},
      {"a path of 5000", "ds", std::string(5000, 'p'), false},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Path p(c.datastore, c.rel);
      EXPECT_EQ(p.IsValid(), c.valid) << p.ErrorMessage();
   }
}

TEST(PathTest, Navigation)
{
   Path p("ds", "x/y/z");
   EXPECT_EQ(p.Basename(), "z");
   EXPECT_EQ(p.Dirname().RelPath(), "x/y");
   EXPECT_EQ(Path("ds", "x").Dirname().RelPath(), "");
   // The datastore's root is its own parent, so a walk upwards never leaves the datastore, and has
   // to stop on an empty relative path.
   Path root("ds", "");
   EXPECT_EQ(root.Basename(), "");
   EXPECT_EQ(root.Dirname(), root);
   EXPECT_EQ(root.Join("c").RelPath(), "c");
   EXPECT_EQ(p.Join("w").FullPath(), kRoot + "ds/x/y/z/w");
   EXPECT_EQ(Path("ds", "//a///b/").RelPath(), "a/b");
   EXPECT_EQ(Path("ds", "///").RelPath(), "");
}

TEST(PathTest, DiskPaths)
{
   // The extension must match in lower case and have a name in front of it, so "vm/.zimg" fails.
   EXPECT_OK(Path("ds", "vm/disk.zimg").IsValidDiskPath());
   EXPECT_ERR(Path("ds", "vm/disk.ZIMG").IsValidDiskPath());
   EXPECT_ERR(Path("ds", "vm/.zimg").IsValidDiskPath());
   // The datastore's root is a valid Path but not a disk, so this error comes from the disk check
   // itself.
   TavError root = Path("ds", "").IsValidDiskPath();
   ASSERT_ERR(root);
   EXPECT_EQ(root.GetBody()->messages.back(), "Disk path can't be empty!");
   EXPECT_ERR(Path().IsValidDiskPath());
}

TEST(PathTest, StripExtension)
{
   // The cut is at the last dot of the whole text, even when a slash follows it: "dir.d/file"
   // gives "dir".
   const std::pair<std::string, std::string> ok[] = {{"disk.zimg", "disk"}, {"a.b.c", "a.b"}, {"dir.d/file", "dir"}};
   for (const auto& [in, want] : ok) {
      std::string out;
      EXPECT_OK(Path::StripExtension(in, out)) << in;
      EXPECT_EQ(out, want);
   }
   // Having no dot, or nothing after the last one, is an error that leaves the output alone.
   for (const std::string in : {"noext", "trailing."}) {
      std::string out = "keep";
      TavError err = Path::StripExtension(in, out);
      ASSERT_ERR(err) << in;
      EXPECT_EQ(err.GetBody()->messages.back(), "Cannot parse path " + in);
      EXPECT_EQ(out, "keep");
   }
}

TEST(PathTest, Equality)
{
   EXPECT_EQ(Path(), Path());
   EXPECT_NE(Path(), Path("ds", "x"));
   // Equality compares the parsed parts, so spelling and extra slashes make no difference.
   EXPECT_EQ(Path("[ds] a/b"), Path("ds", "a//b/"));
   EXPECT_NE(Path("ds", "a"), Path("ds", "b"));
   EXPECT_EQ(Path().ErrorMessage(), "Invalid (never initialized) path");
}

TEST(PathTest, MessageFormat)
{
   Path p("ds", "a");
   EXPECT_EQ(Kernix::ASPrint("%1", TavMsgFmt(p)), kRoot + "ds/a");
   // The cast selects the pointer overload, where null prints a placeholder, so messages can take
   // a pointer that may be null.
   EXPECT_EQ(Kernix::ASPrint("%1", TavMsgFmt(static_cast<const Path*>(nullptr))), "<null path>");
}

TEST(PathTest, Locations)
{
   Path p("ds", "vm/disk.zimg");
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc = p.ToLocation();
   // The location holds the two parts without the volumes root.
   EXPECT_EQ(loc->hostDatastoreUUID, "ds");
   EXPECT_EQ(loc->hostPathname, "vm/disk.zimg");
   EXPECT_EQ(Path::FromLocation(loc.get()), p);

   // A location's fields can change after ToLocation, so FromLocation has to validate them again.
   // The pathname is then reset to a harmless "x", so that the next refusal rests on the datastore
   // alone.
   loc->hostPathname = "../../etc/passwd";
   EXPECT_FALSE(Path::FromLocation(loc.get()).IsValid());
   loc->hostDatastoreUUID = "..";
   loc->hostPathname = "x";
   EXPECT_FALSE(Path::FromLocation(loc.get()).IsValid());

   // Null and a location of another type both give an invalid Path that carries an error.
   EXPECT_EQ(Path::FromLocation(nullptr).ErrorMessage(), "Invalid datastore.  Cannot be empty.");
   Kernix::Ref<Tav::Replica::UriLocation> uri(new Tav::Replica::UriLocation());
   EXPECT_EQ(Path::FromLocation(uri.get()).ErrorMessage(), "Invalid datastore.  Cannot be empty.");
}

TEST(PathTest, NfsAnswerIsCachedPerDatastore)
{
   // The third argument presets the answer, so it is given without asking the file system about
   // "ds".
   Path preset("ds", "x", true);
   bool nfs = false;
   EXPECT_OK(preset.IsOnNFSDatastore(nfs));
   EXPECT_TRUE(nfs);

   const TavTest::TempDir baseTmp("tavpath");
   const std::string base = baseTmp.Path();
   ASSERT_EQ(system(("mkdir -p " + base + "/local/sub").c_str()), 0);
   Path::SetVolumesRoot(base);
   Path local("local", "sub");
   // Starting from the opposite value proves that the call wrote the answer. The expected false
   // also relies on the temporary directory not being on NFS.
   nfs = true;
   // This call has to come first: its answer for "local" is the one the next path is served from.
   EXPECT_OK(local.IsOnNFSDatastore(nfs));
   EXPECT_FALSE(nfs);
   // The cached answer serves a path whose own directory does not exist.
   Path missing("local", "nope/none");
   nfs = true;
   EXPECT_OK(missing.IsOnNFSDatastore(nfs));
   EXPECT_FALSE(nfs);
   // A datastore that cannot be asked gives an errno error and caches nothing.
   Path absent("absent", "x");
   TavError err = absent.IsOnNFSDatastore(nfs);
   EXPECT_TAV_CLASS(err, TavErrorClass::Errno);
   // The other tests compare against kRoot, so the root is put back before the directory goes.
   Path::SetVolumesRoot(kRoot);
   ASSERT_EQ(system(("rm -rf " + base).c_str()), 0);
}

} // namespace
