// The application object: identity, configuration, root logger, named
// objects and the run loop of the main thread.
//
// Contract the system relies on:
//  - InitApp is called once by the program (a second call throws
//    InvalidStateException); from then on IsAppInitialized is true and
//    GetApp gives the application. GetApp before InitApp throws
//    InvalidStateException.
//  - The application's logger is named after the application (SetAppInfo,
//    "app" when unset); loggers it creates take their levels from the
//    configuration when it names them ("level[<name>]/logLevel"), else the
//    application's level ("log/level", default "info").
//  - Named objects: RegisterObject keeps one reference per name and throws
//    AlreadyExistsException for a name in use; RemoveObject drops it (which
//    may destroy the object). Lookups by a missing name throw
//    NotFoundException "id: <name>"; GetObject<T> of another class throws
//    TypeMismatchException.
//  - Run blocks the caller until RequestEnd is called (from any thread, also
//    before Run: Run then returns at once).
//  - All operations are safe on any thread.
#pragma once

#include "platform/kernix/Config.h"
#include "platform/kernix/Exception.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Object.h"

#include <string>
#include <typeinfo>
#include <vector>

namespace Kernix::Service {

struct AppInfo {
   std::string name;
   std::string version;
   std::string build;
};

void SetAppInfo(const std::string& name, const std::string& version, const std::string& build);
AppInfo GetAppInfo();

class App : public ObjectImpl {
public:
   virtual Logger* GetLogger() const = 0;
   // The application configuration (the tree given to InitApp).
   virtual Config* GetConfig() const = 0;

   virtual void RegisterObject(const std::string& name, Object* object) = 0;
   // The object, or an empty reference.
   virtual Ref<Object> FindObject(const std::string& name) const = 0;
   // The object; throws NotFoundException "id: <name>" when missing.
   virtual Ref<Object> LookupObject(const std::string& name) const = 0;
   // False when no object had the name.
   virtual bool RemoveObject(const std::string& name) = 0;
   virtual std::vector<std::string> GetObjectNames() const = 0;

   virtual void Run() = 0;
   virtual void RequestEnd() = 0;
   virtual bool IsEndRequested() const = 0;

   template <class T>
   Ref<T> GetObject(const std::string& name) const
   {
      Ref<Object> o = LookupObject(name);
      T* t = dynamic_cast<T*>(o.get());
      if (!t) {
         const Object& found = *o;
         ThrowTypeMismatchException(typeid(T), typeid(found));
      }
      return Ref<T>(t);
   }
};

// Creates the application with its configuration (an empty in-memory one
// when config is null).
void InitApp(Config* config);
bool IsAppInitialized();
App* GetApp();
// Ends the application: drops the named objects (last registered first) and
// the configuration; IsAppInitialized becomes false, and InitApp may be
// called again (tests do).
void ShutdownApp();

} // namespace Kernix::Service

namespace Kernix::System {

// Called by Exit with the code before the process ends.
using ExitHandler = void (*)(int code);
void SetExitHandler(ExitHandler handler);
// Runs the exit handler, then ends the process normally with code.
[[noreturn]] void Exit(int code);
// Ends the process at once with code, running nothing.
[[noreturn]] void QuickExit(int code);

} // namespace Kernix::System
