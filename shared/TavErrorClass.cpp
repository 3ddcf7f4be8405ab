#include "shared/TavErrorClass.h"

#include <cstdio>
#include <cstring>

#include "shared/TavErrorCode.h"

namespace {

constinit const TavErrorClassGenericImpl gNoneClass("NONE");
constinit const TavErrorClassErrnoImpl gErrnoClass;
constinit const TavErrorClassTavImpl gTavClass;
constinit const TavErrorClassGenericImpl gOltClass("OLT");
constinit const TavErrorClassSQLiteImpl gSQLiteClass;
constinit const TavErrorClassGenericImpl gParvLibClass("ParvLib");
constinit const TavErrorClassGenericImpl gTrusLibClass("TrusLib");
constinit const TavErrorClassGenericImpl gNepIOClass("NepIO");
constinit const TavErrorClassGenericImpl gHvkClass("Hvk");
constinit const TavErrorClassGenericImpl gUqClass("Uq");

// strerror_r comes in two flavours; both are handled so the text never
// depends on which one the C library picked.
[[maybe_unused]] const char* StrErrorResult(int rc, const char* buf) { return rc == 0 ? buf : "Unknown error"; }
[[maybe_unused]] const char* StrErrorResult(const char* text, const char*) { return text; }

} // namespace

constinit const TavErrorClass TavErrorClass::NONE(&gNoneClass);
constinit const TavErrorClass TavErrorClass::Errno(&gErrnoClass);
constinit const TavErrorClass TavErrorClass::Tav(&gTavClass);
constinit const TavErrorClass TavErrorClass::OLT(&gOltClass);
constinit const TavErrorClass TavErrorClass::SQLite(&gSQLiteClass);
constinit const TavErrorClass TavErrorClass::ParvLib(&gParvLibClass);
constinit const TavErrorClass TavErrorClass::TrusLib(&gTrusLibClass);
constinit const TavErrorClass TavErrorClass::NepIO(&gNepIOClass);
constinit const TavErrorClass TavErrorClass::Hvk(&gHvkClass);
constinit const TavErrorClass TavErrorClass::Uq(&gUqClass);

std::string TavErrorClassGenericImpl::CodeToString(int code) const
{
   return "Class: " + ClassName() + " Code: " + std::to_string(code);
}

std::string TavErrorClassErrnoImpl::CodeToString(int code) const
{
   char buf[64];
   buf[0] = '\0';
   const long long magnitude = code < 0 ? -static_cast<long long>(code) : code;
   const int errnum = magnitude > 0x7fffffff ? 0x7fffffff : static_cast<int>(magnitude);
   return StrErrorResult(strerror_r(errnum, buf, sizeof buf), buf);
}

std::string TavErrorClassTavImpl::CodeToString(int code) const
{
   const char* text = TavErrorCode::ToString(static_cast<TavErrorCode::ErrNum>(code));
   return text != nullptr ? text : "Unknown TAV error code.";
}

std::string TavErrorClassSQLiteImpl::CodeToString(int code) const
{
   char buf[32];
   std::snprintf(buf, sizeof buf, "SQLite %u", static_cast<unsigned>(code));
   return buf;
}
