// Exceptions of the core library, and the process-ending panic calls.
//
// Contract the system relies on:
//  - Every exception of the library derives from Kernix::Throwable (which is
//    a std::exception); what() is the message text given at construction.
//  - Clone() makes a heap copy of the dynamic class (the caller deletes it);
//    Throw() throws a copy of the dynamic class, so code that holds a
//    Throwable& can rethrow it without slicing.
//  - Panic, PanicExit and QuickExit never return. Panic and PanicExit write
//    their text to standard error (and to the log when it is set up) before
//    the process ends; nothing else (destructors, atexit) runs.
//  - ThrowTypeMismatchException names the expected class first.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace Kernix {

class Throwable : public std::exception {
public:
   explicit Throwable(std::string message)
      : _message(std::move(message))
   {}
   Throwable(std::string message, std::string where)
      : _message(std::move(message)),
        _where(std::move(where))
   {}
   Throwable(const Throwable&) = default;
   Throwable& operator=(const Throwable&) = default;
   ~Throwable() override = default;

   const char* what() const noexcept override { return _message.c_str(); }
   const std::string& GetMessage() const noexcept { return _message; }
   // Where the exception was raised, when the thrower said so; else empty.
   const std::string& Where() const noexcept { return _where; }
   void SetWhere(std::string where) { _where = std::move(where); }
   // The class name, the message and the place, on one line.
   virtual std::string Dump() const;
   virtual const char* GetTypeName() const { return "Throwable"; }
   virtual Throwable* Clone() const { return new Throwable(*this); }
   [[noreturn]] virtual void Throw() const { throw *this; }

private:
   std::string _message;
   std::string _where;
};

class Exception : public Throwable {
public:
   using Throwable::Throwable;
   const char* GetTypeName() const override { return "Exception"; }
   Exception* Clone() const override { return new Exception(*this); }
   [[noreturn]] void Throw() const override { throw *this; }
};

#define KERNIX_DECLARE_EXCEPTION(Name, Base)                     \
   class Name : public Base {                                    \
   public:                                                       \
      using Base::Base;                                          \
      const char* GetTypeName() const override { return #Name; } \
      Name* Clone() const override { return new Name(*this); }   \
      [[noreturn]] void Throw() const override { throw *this; }  \
   }

KERNIX_DECLARE_EXCEPTION(TypeMismatchException, Exception);
KERNIX_DECLARE_EXCEPTION(NotFoundException, Exception);
KERNIX_DECLARE_EXCEPTION(InvalidArgumentException, Exception);
KERNIX_DECLARE_EXCEPTION(InvalidStateException, Exception);
KERNIX_DECLARE_EXCEPTION(TimeoutException, Exception);
KERNIX_DECLARE_EXCEPTION(AlreadyExistsException, Exception);
KERNIX_DECLARE_EXCEPTION(NotImplementedException, Exception);

// An operating-system failure; keeps errno.
class SystemException : public Exception {
public:
   // The message is strerror(err).
   explicit SystemException(int err);
   // The message is "<what>: strerror(err)".
   SystemException(int err, const std::string& what);
   int GetErrno() const noexcept { return _errno; }
   int GetErrorCode() const noexcept { return _errno; }
   const char* GetTypeName() const override { return "SystemException"; }
   SystemException* Clone() const override { return new SystemException(*this); }
   [[noreturn]] void Throw() const override { throw *this; }

private:
   int _errno;
};

class CanceledException : public Exception {
public:
   CanceledException()
      : Exception("Operation was canceled")
   {}
   explicit CanceledException(std::string message)
      : Exception(std::move(message))
   {}
   const char* GetTypeName() const override { return "CanceledException"; }
   CanceledException* Clone() const override { return new CanceledException(*this); }
   [[noreturn]] void Throw() const override { throw *this; }
};

// Throws TypeMismatchException "Type mismatch: expected <expected>, got <actual>".
[[noreturn]] void ThrowTypeMismatchException(const std::type_info& expected, const std::type_info& actual);

// Readable C++ name of a mangled type name (the input when it cannot be read).
std::string Demangle(const char* mangled);

// printf-style text; ends the process with an abort (core dump).
[[noreturn]] void Panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the process reporting the exception's Dump().
[[noreturn]] void PanicThrowable(const Throwable& t);
// Ends the process after reporting text: the exit of an unrecoverable error.
[[noreturn]] void PanicExit(const std::string& text);
// Ends the process at once with the code, running no handler.
[[noreturn]] void QuickExit(int code);

// Used by a failed assertion: "Assert Failed: <expr> @ <file>:<line>".
[[noreturn]] void AssertFailed(const char* expr, const char* file, int line);

// Called with the panic text before the process ends; lets the program flush
// its logs or write a crash note. Must not return control by exceptions.
using PanicHook = void (*)(const char* text);
void SetPanicHook(PanicHook hook);

} // namespace Kernix

// Many callers write the bare name.
using Kernix::Panic;

#define KERNIX_ASSERT(cond) ((cond) ? (void)0 : ::Kernix::AssertFailed(#cond, __FILE__, __LINE__))
#define KERNIX_NOT_REACHED() ::Kernix::Panic("NOT_REACHED %s:%d \n", __FILE__, __LINE__)
