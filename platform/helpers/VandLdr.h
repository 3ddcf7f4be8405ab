// VandLdr: loading of the platform's filter plug-ins (shared libraries).
//
// A plug-in is looked up by its plain file name in the host's plug-in folder
// "/usr/lib/korvan/plugins" (below the host root of HostRoot.h, asked on
// every call); names with a '/' are refused, so no caller can load code from
// elsewhere. A file that others than its owner may write, or whose owner is
// neither root nor this process's user, is refused as well. VandLdr_Load
// calls the entry symbol once as int entry(const void* api); 0 means the
// plug-in is ready. VandLdr_Open loads under the same rules and calls
// nothing, for hosts whose plug-ins export entry points of other shapes.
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

// Loads the plug-in without calling it. Returns 1 and a handle, or 0 with
// *handle null; *messages as for VandLdr_Load.
int VandLdr_Open(const char* library, VandLdr_Handle** handle, char** messages);

// The address of symbol in a plug-in loaded by either call, or null when it
// has none. The address is valid until the handle is unloaded.
void* VandLdr_Symbol(VandLdr_Handle* handle, const char* symbol);

// Unloads the plug-in. Null is allowed.
void VandLdr_Unload(VandLdr_Handle* handle);

#ifdef __cplusplus
}
#endif
