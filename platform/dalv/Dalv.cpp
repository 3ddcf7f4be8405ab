/*
 * Builds the whole state file in memory from its inputs and then writes it in one go. ReadWhole
 * fetches each input and Section appends it, framed by name and size. The destination is opened
 * after the last input was read, so a bad input leaves an existing destination untouched.
 */
#include "platform/dalv/Dalv.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

// Only a path that does not exist counts as not found; other stat failures, and anything but a
// regular file, are read errors. The type is tested because opening a directory as a stream can
// succeed.
DalvError ReadWhole(const char* path, std::string& out)
{
   struct stat st;
   if (::stat(path, &st) != 0)
      return errno == ENOENT ? DALV_ERR_NOT_FOUND : DALV_ERR_READ;
   if (!S_ISREG(st.st_mode))
      return DALV_ERR_READ;
   std::ifstream in(path, std::ios::binary);
   if (!in)
      return DALV_ERR_READ;
   out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
   return in.bad() ? DALV_ERR_READ : DALV_OK;
}

// The byte count lets a reader step over contents that hold newlines themselves: four bytes give
// "nvram 4", a newline, the four bytes and a newline.
void Section(std::string& file, const char* name, const std::string& bytes)
{
   file += name;
   file += ' ';
   file += std::to_string(bytes.size());
   file += '\n';
   file += bytes;
   file += '\n';
}

} // namespace

extern "C" DalvError Dalv_CreateZsnpFile(const char* cfg, const char* memoryFile, const char* screenshotFile,
                                         const char* embeddedCfg, const char* embeddedNvram, const char* dst)
{
   if (Empty(cfg) || Empty(embeddedCfg) || Empty(dst) || !Empty(memoryFile) || !Empty(screenshotFile))
      return DALV_ERR_INVALID_ARG;
   // cfg is read just to prove that it can be; the contents written come from embeddedCfg.
   std::string ignored;
   if (DalvError err = ReadWhole(cfg, ignored))
      return err;
   std::string config, nvram;
   if (DalvError err = ReadWhole(embeddedCfg, config))
      return err;
   if (!Empty(embeddedNvram)) {
      if (DalvError err = ReadWhole(embeddedNvram, nvram))
         return err;
   }
   std::string file = "#zsnp 1\n";
   Section(file, "config", config);
   if (!Empty(embeddedNvram))
      Section(file, "nvram", nvram);

   std::FILE* out = std::fopen(dst, "wb");
   if (out == nullptr)
      return DALV_ERR_WRITE;
   const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
   // fclose flushes buffered bytes, so a full disk may show only here. It runs even after a short
   // write, so the stream is closed in either case.
   const bool closed = std::fclose(out) == 0;
   if (!written || !closed) {
      ::unlink(dst);
      return DALV_ERR_WRITE;
   }
   return DALV_OK;
}

extern "C" const char* Dalv_Err2String(DalvError err)
{
   switch (err) {
      case DALV_OK: return "Success";
      case DALV_ERR_INVALID_ARG: return "Invalid argument";
      case DALV_ERR_NOT_FOUND: return "File not found";
      case DALV_ERR_READ: return "Cannot read file";
      case DALV_ERR_WRITE: return "Cannot write snapshot state file";
      default: return "Unknown error";
   }
}
