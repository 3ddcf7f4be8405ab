// Dalv: the platform's snapshot library, as far as this system uses it: the
// making of one snapshot state file (a virtual machine's view of one of its
// own snapshots) from a configuration file and the files it embeds.
//
// Every function returns a DalvError; DALV_OK is 0 and means the whole file
// was written. Dalv_Err2String gives the text of any code (an unknown code
// gives "Unknown error").
//
// The snapshot state file's format belongs to the library. This stand-in
// writes text a reader can check: the line "#zsnp 1", then one section per
// embedded file, "config" and, when an NVRAM file is given, "nvram": a line
// "<name> <byte count>", the file's bytes unchanged, and a newline.
//
// What a failure leaves: the destination is removed again when this call
// opened it; a destination it could not open (a directory, a missing
// folder) is left as it was. A crash during the call may leave a partly
// written destination.
//
// Thread safety: calls with distinct destinations are independent; two
// calls with the same destination need the caller's serialisation.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int DalvError;

enum {
   DALV_OK = 0,
   DALV_ERR_INVALID_ARG = 1, // a required path is empty or an unused one is not
   DALV_ERR_NOT_FOUND = 2,   // the configuration or an embedded file is missing
   DALV_ERR_READ = 3,        // an input could not be read
   DALV_ERR_WRITE = 4,       // the destination could not be created or written
};

// Writes the snapshot state file dst. cfg names the snapshot's
// configuration and must exist; embeddedCfg (required) and embeddedNvram
// (optional, "" for none) are copied into the file. memoryFile and
// screenshotFile name parts of a powered-on snapshot, which this stand-in
// does not make: they must be "". dst is replaced.
DalvError Dalv_CreateZsnpFile(const char* cfg, const char* memoryFile, const char* screenshotFile,
                              const char* embeddedCfg, const char* embeddedNvram, const char* dst);

// Never null; the text stays valid for the life of the process.
const char* Dalv_Err2String(DalvError err);

#ifdef __cplusplus
}
#endif
