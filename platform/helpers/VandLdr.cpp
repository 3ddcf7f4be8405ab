#include "platform/helpers/VandLdr.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/helpers/HostRoot.h"

struct VandLdr_Handle {
   void* lib;
};

namespace {
void Say(char** messages, const std::string& text)
{
   if (messages)
      *messages = strdup(text.c_str());
}
} // namespace

extern "C" {

int VandLdr_Open(const char* library, VandLdr_Handle** handle, char** messages)
{
   if (messages)
      *messages = nullptr;
   if (handle)
      *handle = nullptr;
   if (!library || !*library || !handle || std::strchr(library, '/') || !std::strcmp(library, "..")) {
      Say(messages, "Invalid plug-in name");
      return 0;
   }
   std::string path = Plat::HostPath("/usr/lib/korvan/plugins/") + library;
   struct stat st;
   if (::stat(path.c_str(), &st) != 0) {
      Say(messages, "Plug-in " + path + " not found");
      return 0;
   }
   if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
      Say(messages,
          "Plug-in " + path + " is not a regular file owned by root or this user and writable only by its owner");
      return 0;
   }
   void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
   if (!lib) {
      Say(messages, std::string("Cannot load plug-in: ") + ::dlerror());
      return 0;
   }
   *handle = new VandLdr_Handle{lib};
   Say(messages, "Loaded plug-in " + path);
   return 1;
}

void* VandLdr_Symbol(VandLdr_Handle* handle, const char* symbol)
{
   if (!handle || !symbol)
      return nullptr;
   return ::dlsym(handle->lib, symbol);
}

int VandLdr_Load(const char* library, const char* entrySymbol, const void* api, VandLdr_Handle** handle,
                 char** messages)
{
   if (messages)
      *messages = nullptr;
   if (handle)
      *handle = nullptr;
   if (!entrySymbol || !handle) {
      Say(messages, "Invalid plug-in name");
      return 0;
   }
   VandLdr_Handle* opened = nullptr;
   char* openMessages = nullptr;
   if (!VandLdr_Open(library, &opened, &openMessages)) {
      if (messages)
         *messages = openMessages;
      else
         std::free(openMessages);
      return 0;
   }
   auto entry = reinterpret_cast<int (*)(const void*)>(VandLdr_Symbol(opened, entrySymbol));
   if (!entry) {
      VandLdr_Unload(opened);
      std::free(openMessages);
      Say(messages, std::string("Plug-in has no entry ") + entrySymbol);
      return 0;
   }
   int rc = entry(api);
   if (rc != 0) {
      VandLdr_Unload(opened);
      std::free(openMessages);
      Say(messages, "Plug-in entry failed with " + std::to_string(rc));
      return 0;
   }
   *handle = opened;
   if (messages)
      *messages = openMessages;
   else
      std::free(openMessages);
   return 1;
}

void VandLdr_Unload(VandLdr_Handle* handle)
{
   if (!handle)
      return;
   ::dlclose(handle->lib);
   delete handle;
}

} // extern "C"
