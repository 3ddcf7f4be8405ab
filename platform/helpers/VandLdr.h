// VandLdr: loading of the platform's filter plug-ins (shared libraries).
//
// A plug-in is looked up by its plain file name in the host's plug-in folder
// "/usr/lib/korvan/plugins" (below the host root of HostRoot.h, asked on
// every call); names with a '/' are refused, so no caller can load code from
// elsewhere. A file that others than its owner may write, or whose owner is
// neither root nor this process's user, is refused as well. The entry symbol
// is called once as int entry(const void* api); 0 means the plug-in is ready.
//
// Thread safety: calls may come from any thread; loading one plug-in twice
// gives two handles to the same library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VandLdr_Handle VandLdr_Handle;

// Returns 1 and a handle, or 0 with *handle null. *messages (may be null)
// receives a malloc'd text saying what happened, freed by the caller.
int VandLdr_Load(const char* library, const char* entrySymbol, const void* api, VandLdr_Handle** handle,
                 char** messages);

// Unloads the plug-in. Null is allowed.
void VandLdr_Unload(VandLdr_Handle* handle);

#ifdef __cplusplus
}
#endif
