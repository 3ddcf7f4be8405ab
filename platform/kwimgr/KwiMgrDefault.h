// The built-in manager of the asynchronous-IO manager library: NepIO files
// with Linux kernel AIO (raw io_setup/io_submit/io_getevents system calls).
// Internal to the library; see KwiMgr.h for what it guarantees.
#pragma once

#include "platform/kwimgr/KwiMgr.h"

// The callback record of the built-in manager, named KWIMGR_DEFAULT_MANAGER.
const KwiMgr_Ops* KwiMgr_DefaultOps();
