/*
 * Tests how a stream of blocks is split over files of limited size. The writer asks a file source
 * for the next file when a block does not fit, and runs the owner's callbacks as files open and
 * close. Most tests read the results from memory; the last one uses real files to check that old
 * ones are removed.
 */
#include "server/core/RotatedWriter.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <vector>

using namespace TavServer;

namespace {

// Files kept in memory, so the test sees what each one received and when.
struct MemoryFiles : public Kernix::ObjectImpl, public RotatingFileSource {
   // Keeps a reference to every file handed out, so contents can be read after the writer has
   // moved on.
   std::vector<Kernix::Ref<Kernix::StringWriter>> files;
   Kernix::Ref<Kernix::Writer> NextFile() override
   {
      files.emplace_back(new Kernix::StringWriter());
      return files.back();
   }
   std::vector<size_t> Sizes() const
   {
      std::vector<size_t> s;
      for (const auto& f : files) {
         s.push_back(f->GetString().size());
      }
      return s;
   }
};

struct Fixture {
   // Must stay declared before writer, whose initializer uses it.
   Kernix::Ref<MemoryFiles> files{new MemoryFiles()};
   Kernix::Ref<RotatedWriter> writer;
   explicit Fixture(int64_t limit, RotatedWriter::FileCallback onOpen = nullptr,
                    RotatedWriter::FileCallback onClose = nullptr)
      : writer(new RotatedWriter(files, limit, std::move(onOpen), std::move(onClose)))
   {
      writer->Open();
   }
};

TEST(RotatedWriter, BlocksDoNotStraddleFilesAndLongBlocksAreCut)
{
   // With a limit of 100, 60 + 50 would exceed it, so the 50 go whole into a second file, while 40
   // + 60 fill one file exactly. A block of 250 is cut into 100, 100 and 50. An empty write leaves
   // the one file made by Open.
   struct Case {
      std::vector<size_t> writes;
      std::vector<size_t> sizes;
   } cases[] = {
      {{60, 50}, {60, 50}}, {{250}, {100, 100, 50}}, {{0}, {0}}, {{100, 1}, {100, 1}}, {{40, 60, 100}, {100, 100}},
   };
   for (const auto& c : cases) {
      Fixture f(100);
      for (size_t n : c.writes) {
         f.writer->Write(std::string(n, 'x'));
      }
      EXPECT_EQ(f.files->Sizes(), c.sizes);
   }
}

TEST(RotatedWriter, HeaderGoesFirstAndTrailerBeforeClose)
{
   std::vector<std::string> events;
   Kernix::Ref<MemoryFiles> files(new MemoryFiles());
   Kernix::Ref<RotatedWriter> w(new RotatedWriter(
      files, 10,
      [&](const Kernix::Ref<Kernix::Writer>& f) {
         f->Write("H");
         events.push_back("open");
      },
      [&](const Kernix::Ref<Kernix::Writer>& f) {
         f->Write("T");
         events.push_back("close");
      }));
   w->Open();
   w->Write(std::string(9, 'a')); // H + 9 = limit counts only the owner's writes
   w->Write(std::string(5, 'b'));
   // 9 + 5 exceeds 10, so the second write rotates. The new file is opened before the old one is
   // closed, hence two opens in a row.
   EXPECT_EQ(events, (std::vector<std::string>{"open", "open", "close"}));
   EXPECT_EQ(files->files[0]->GetString(), std::string("H").append(9, 'a').append("T"));
   // No trailer yet, since the second file is still open.
   EXPECT_EQ(files->files[1]->GetString(), std::string("H").append(5, 'b'));
}

TEST(RotatedWriter, FilesOnDiskKeepTheMaximumCount)
{
   const TavTest::TempDir tmp("rotated");
   std::string dir = tmp.Path();
   {
      Kernix::Ref<RotatedWriter> w(new RotatedWriter(dir, "tavd", "-", "-int.stats", 2, 4, 1, nullptr, nullptr));
      w->Open();
      // Twelve bytes at 4 per file make three files; with 2 kept, file 1 is deleted and 2 and 3
      // remain.
      w->Write("aaaabbbbcccc");
      w->Close();
   }
   EXPECT_NE(access((dir + "/tavd-1-int.stats").c_str(), F_OK), 0);
   EXPECT_EQ(access((dir + "/tavd-2-int.stats").c_str(), F_OK), 0);
   EXPECT_EQ(access((dir + "/tavd-3-int.stats").c_str(), F_OK), 0);
   std::string cmd = "rm -rf " + dir;
   EXPECT_EQ(system(cmd.c_str()), 0);
}

} // namespace
