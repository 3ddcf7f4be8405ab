// SimFiles: the files a peer simulator shares with the test that started it,
// read and written the way both sides rely on: an inventory or control file
// the test replaces while the simulator runs, a log the simulator appends a
// line to per call, a port file it writes once it listens.
//
// Safe from any test thread: Replace never lets the simulator read half a
// file (it renames a complete temporary file over the old one).
#pragma once

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace TavTest::SimFiles {

// The whole file; found tells whether it could be opened.
inline std::string Read(const std::string& path, bool& found)
{
   std::ifstream in(path, std::ios::binary);
   found = static_cast<bool>(in);
   std::ostringstream text;
   if (in)
      text << in.rdbuf();
   return text.str();
}

// The file's non-empty lines, oldest first; none when it cannot be read.
inline std::vector<std::string> Lines(const std::string& path)
{
   bool found = false;
   std::istringstream in(Read(path, found));
   std::vector<std::string> out;
   std::string line;
   while (std::getline(in, line)) {
      if (!line.empty())
         out.push_back(line);
   }
   return out;
}

// Replaces the file with text in one rename.
inline void Replace(const std::string& path, const std::string& text)
{
   static std::atomic<int> counter{0};
   const std::string tmp = path + ".new" + std::to_string(++counter);
   {
      std::ofstream out(tmp, std::ios::trunc);
      out << text;
   }
   std::rename(tmp.c_str(), path.c_str());
}

} // namespace TavTest::SimFiles
