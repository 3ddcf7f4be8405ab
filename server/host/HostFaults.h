// How a failed call to a host agent becomes a TavError.
//
// ErrorFromHostFault turns whatever a host-agent call threw into an error
// that keeps the exception's message, with the code and flags the storage
// manager's retries decide on:
//   runtime "not supported"                       108
//   not a managed-API fault (connection lost, time-out, removed host)
//                                                  100, retriable; and
//                                                  onConnectionError runs
//   file not found 48; incorrect file type 50; file locked 86 (retriable);
//   no disk space 91; file not writable 90; file already exists 92;
//   file too large 105; cannot access file 88 (retriable);
//   network copy 100 (retriable); invalid datastore (state) 85 (retriable);
//   any other file fault 85 (retriable); any other managed-API fault: no
//   code, retriable.
// A file fault's path becomes the error's full bracket path.
//
// MapToDiskError gives disk operations their own codes: 48 becomes 47 and 50
// becomes 49; every other error is returned unchanged.
#pragma once

#include <functional>

#include "shared/TavError.h"

namespace Kernix {
class Exception;
}

namespace TavServer {

TavError ErrorFromHostFault(const Kernix::Exception& e, const std::function<void()>& onConnectionError);
TavError MapToDiskError(TavError err);

} // namespace TavServer
