/*
 * Builds the exception texts and ends the process on a panic. Panic, PanicThrowable, PanicExit and
 * AssertFailed all end in EndWithText, which writes to standard error, runs the hook and aborts;
 * QuickExit skips all of that.
 */
#include "platform/kernix/Exception.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <unistd.h>

namespace Kernix {

namespace {
// Atomic, so the hook may be changed while another thread panics; null means no hook.
std::atomic<PanicHook> gPanicHook{nullptr};

[[noreturn]] void EndWithText(const char* prefix, const char* text)
{
   // Plain writes: the heap or the logger may be what failed.
   std::string line = std::string(prefix) + text;
   if (line.empty() || line.back() != '\n')
      line += '\n';
   ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
   (void)ignored;
   // The hook gets the whole line, prefix and newline included. If it returns, the abort still
   // follows.
   if (PanicHook hook = gPanicHook.load())
      hook(line.c_str());
   std::abort();
}
} // namespace

// Gives for example "NotFoundException: no such key @ load"; the " @ " part is left out when no
// place was set.
std::string Throwable::Dump() const
{
   std::string s = GetTypeName();
   s += ": ";
   s += _message;
   if (!_where.empty()) {
      s += " @ ";
      s += _where;
   }
   return s;
}

SystemException::SystemException(int err)
   : Exception(std::strerror(err)),
     _errno(err)
{}

SystemException::SystemException(int err, const std::string& what)
   : Exception(what + ": " + std::strerror(err)),
     _errno(err)
{}

void ThrowTypeMismatchException(const std::type_info& expected, const std::type_info& actual)
{
   throw TypeMismatchException("Type mismatch: expected " + Demangle(expected.name()) + ", got " +
                               Demangle(actual.name()));
}

std::string Demangle(const char* mangled)
{
   int status = 0;
   // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
   std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
   return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

void Panic(const char* format, ...)
{
   char buf[4096];
   va_list ap;
   va_start(ap, format);
   // Longer text is cut to 4095 characters plus the terminator.
   std::vsnprintf(buf, sizeof buf, format, ap);
   va_end(ap);
   EndWithText("Panic: ", buf);
}

void PanicThrowable(const Throwable& t) { EndWithText("Panic: ", t.Dump().c_str()); }

void PanicExit(const std::string& text) { EndWithText("Panic: ", text.c_str()); }

void QuickExit(int code) { ::_exit(code); }

void AssertFailed(const char* expr, const char* file, int line)
{
   Panic("Assert Failed: %s @ %s:%d", expr, file, line);
}

void SetPanicHook(PanicHook hook) { gPanicHook.store(hook); }

} // namespace Kernix
