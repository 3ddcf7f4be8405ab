#include "platform/pemb/Pemb.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/pemb/Ketra.h"

struct Pemb_Handle {
   int unused;
};

namespace {

struct PembState {
   std::mutex lock;
   std::string name, version, build, compileOption;
   std::atomic<Pemb_CustomFunc> func{nullptr};
   std::atomic<int> level{5};
   Pemb_Handle handle{0};
};

PembState& State()
{
   static PembState* s = new PembState();
   return *s;
}

} // namespace

extern "C" {

void Pemb_SetProductInfo(const char* name, const char* version, const char* build, const char* compileOption)
{
   PembState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   s.name = name != nullptr ? name : "";
   s.version = version != nullptr ? version : "";
   s.build = build != nullptr ? build : "";
   s.compileOption = compileOption != nullptr ? compileOption : "";
}

const char* Pemb_GetProductName(void)
{
   PembState& s = State();
   std::lock_guard<std::mutex> g(s.lock);
   static thread_local std::string copy;
   copy = s.name;
   return copy.c_str();
}

Pemb_Handle* Pemb_InitWithCustomInt(const void* /*config*/, Pemb_CustomFunc func, int level)
{
   if (func == nullptr) {
      return nullptr;
   }
   PembState& s = State();
   s.level.store(level);
   s.func.store(func);
   return &s.handle;
}

void Pemb_Exit(void) { State().func.store(nullptr); }

void Pemb_SetLevel(int level) { State().level.store(level); }

int Pemb_GetLevel(void) { return State().level.load(); }

void Pemb_LogV(int level, const char* format, va_list args)
{
   PembState& s = State();
   Pemb_CustomFunc func = s.func.load();
   if (func == nullptr || level > s.level.load()) {
      return;
   }
   char buf[4096];
   std::vsnprintf(buf, sizeof buf, format, args);
   func(level, buf);
}

void Pemb_Log(int level, const char* format, ...)
{
   va_list args;
   va_start(args, format);
   Pemb_LogV(level, format, args);
   va_end(args);
}

const char* Ketra_GetName(void) { return "Korvan Kexo"; }
const char* Ketra_GetVersion(void) { return "8.0.0"; }
const char* Ketra_GetBuildNumberString(void) { return "build-100000"; }
const char* Ketra_GetCompilationOption(void) { return "release"; }

} // extern "C"
