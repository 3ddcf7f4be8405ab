#include "wireclient/TwpcErrorInject.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/kernix/Logger.h"
#include "platform/kernix/Stress.h"
#include "shared/StressRegisterer.h"
#include "shared/TavLogger.h"

namespace {

std::mutex gMapLock;

std::unordered_map<std::string, TwpcErrorInjectCallback>& Callbacks()
{
   static auto* map = [] {
      auto* m = new std::unordered_map<std::string, TwpcErrorInjectCallback>();
      m->max_load_factor(1.0f);
      return m;
   }();
   return *map;
}

Kernix::Ref<Kernix::StressOption> NewDelayOption(const char* name, const char* description)
{
   return Kernix::Ref<Kernix::StressOption>(GetStressRegisterer()->NewOption(name, 0, 10, 0, 0, description));
}

} // namespace

namespace StressOpts {
Kernix::Ref<Kernix::StressOption> stressBeginActivateInitSessionDelay =
   NewDelayOption("stress.stressBeginActivateInitSessionDelay", "Add a delay before handshaking during activation.");
Kernix::Ref<Kernix::StressOption> stressCompleteActivateDelay =
   NewDelayOption("stress.stressCompleteActivateDelay", "Add a delay during CompleteActivate processing.");
Kernix::Ref<Kernix::StressOption> stressBeginActivateStartDelay =
   NewDelayOption("stress.stressBeginActivateStartDelay", "Add a delay before handshaking during activation.");
Kernix::Ref<Kernix::StressOption> stressDeactivateDelay =
   NewDelayOption("stress.stressDeactivateDelay", "Add a delay before running DeactivateGroup.");
Kernix::Ref<Kernix::StressOption> stressGetServerStateDelay =
   NewDelayOption("stress.stressGetServerStateDelay", "Add a delay before running GetServerState.");
} // namespace StressOpts

extern "C" void* TwpcErrorInject_CreateError()
{
   auto* obj = new TavErrorObj(TavErrorClass::NONE, 0);
   obj->IncRef();
   return obj;
}

extern "C" void TwpcErrorInject_ErrComment(void* error, const char* text)
{
   if (error != nullptr && text != nullptr) {
      static_cast<TavErrorObj*>(error)->Comment(text);
   }
}

extern "C" char* TwpcErrorInject_GetErrorString(void* error)
{
   std::string s = error != nullptr ? static_cast<TavErrorObj*>(error)->Summarize() : std::string();
   char* out = new char[s.size() + 1]();
   std::memcpy(out, s.data(), s.size());
   return out;
}

extern "C" void TwpcErrorInject_FreeErrorString(char* text) { delete[] text; }

extern "C" void TwpcErrorInject_FreeError(void* error)
{
   if (error != nullptr) {
      static_cast<TavErrorObj*>(error)->DecRef();
   }
}

extern "C" void TwpcErrorInject_SetCallback(const char* key, TwpcErrorInjectCallback callback)
{
   std::lock_guard<std::mutex> g(gMapLock);
   Kernix::Service::Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_VERBOSE,
                        "STRESS: Setting error injection key '%1'", key);
   Callbacks()[key] = callback;
}

TavError TwpcErrorInject_Call(const char* key)
{
   std::lock_guard<std::mutex> g(gMapLock);
   auto it = Callbacks().find(key);
   if (it == Callbacks().end() || it->second == nullptr) {
      return TavError::NONE;
   }
   void* handle = it->second(key);
   if (handle == nullptr) {
      return TavError::NONE;
   }
   return TavError(static_cast<TavErrorObj*>(handle));
}
