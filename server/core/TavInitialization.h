// TavInitialization: the set-up of the platform's C libraries the storage
// side uses (preferences, the poll-loop thread, the worker and IO-filter
// libraries, the asynchronous-IO manager, the virtual-disk library, the
// disk-encryption filter plug-in), as one object.
//
// Each step is a member whose construction does the set-up and whose
// destruction undoes it, so the steps are undone in exactly the reverse
// order, and a failure in step n undoes steps 1..n-1 before the exception
// leaves the constructor. The entry point registers the object in the
// application under "tav-initialization"; removing it (the orderly stop)
// destroys it. Created once per process, on the main thread.
#pragma once

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"

#include <functional>
#include <memory>
#include <string>

namespace TavServer {

// A set-up step failed; code is the process exit code (12 or 30).
class InitializationException : public Kernix::Exception {
public:
   InitializationException(const std::string& message, int code)
      : Kernix::Exception(message),
        _code(code)
   {}
   int GetCode() const { return _code; }
   const char* GetTypeName() const override { return "InitializationException"; }
   InitializationException* Clone() const override { return new InitializationException(*this); }
   [[noreturn]] void Throw() const override { throw *this; }

private:
   int _code;
};

class TavInitialization : public Kernix::ObjectImpl {
public:
   // REQUIRES: the application is initialised (its configuration is read).
   TavInitialization();
   ~TavInitialization() override;
   TavInitialization(const TavInitialization&) = delete;
   TavInitialization& operator=(const TavInitialization&) = delete;

   // Starts a named thread for a platform library: at most
   // grusLibUpCallLimit + workerThreadLimit + 1 threads are ever started this
   // way (the count never goes down). The thread is announced to the platform
   // thread pool while it runs. False when the cap is reached or the thread
   // cannot be created. Safe on any thread.
   static bool CreatePlatformThread(std::function<void()> body, const std::string& name, uint64_t* threadId);

private:
   struct Preferences;
   struct PollLoop;
   struct Workers;
   struct FilterPlatform;
   struct AioManager;
   struct VirtualDisks;
   struct EncryptionFilter;
   std::unique_ptr<Preferences> _preferences;
   std::unique_ptr<PollLoop> _pollLoop;
   std::unique_ptr<Workers> _workers;
   std::unique_ptr<FilterPlatform> _filterPlatform;
   std::unique_ptr<AioManager> _aio;
   std::unique_ptr<VirtualDisks> _disks;
   std::unique_ptr<EncryptionFilter> _encryption;
};

} // namespace TavServer
