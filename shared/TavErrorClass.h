// Error classes: where an error's code comes from.
//
// A TavErrorClass is a small value naming one of ten process-wide class
// objects; two classes are equal exactly when they name the same object.
// The class objects are constant-initialised, so the statics below may be
// used from any thread and from other libraries' load-time code.
#pragma once

#include <string>

// The behaviour of one error class: its name and the text of its codes.
class TavErrorClassObject {
public:
   constexpr explicit TavErrorClassObject(const char* name)
      : _name(name)
   {}
   TavErrorClassObject(const TavErrorClassObject&) = delete;
   TavErrorClassObject& operator=(const TavErrorClassObject&) = delete;

   virtual std::string ClassName() const { return _name; }
   virtual std::string CodeToString(int code) const = 0;

protected:
   // Class objects live for the whole process and are never deleted through
   // this base.
   ~TavErrorClassObject() = default;

private:
   const char* _name;
};

// "Class: <name> Code: <code>", for libraries whose codes have no text here.
class TavErrorClassGenericImpl : public TavErrorClassObject {
public:
   constexpr explicit TavErrorClassGenericImpl(const char* name)
      : TavErrorClassObject(name)
   {}
   std::string CodeToString(int code) const override;
};

// Operating-system error numbers; the sign of the code is ignored.
class TavErrorClassErrnoImpl : public TavErrorClassObject {
public:
   constexpr TavErrorClassErrnoImpl()
      : TavErrorClassObject("errno")
   {}
   std::string CodeToString(int code) const override;
};

// The system's own codes (TavErrorCode::ErrNum).
class TavErrorClassTavImpl : public TavErrorClassObject {
public:
   constexpr TavErrorClassTavImpl()
      : TavErrorClassObject("TAV")
   {}
   std::string CodeToString(int code) const override;
};

// SQLite result codes, printed as unsigned numbers.
class TavErrorClassSQLiteImpl : public TavErrorClassObject {
public:
   constexpr TavErrorClassSQLiteImpl()
      : TavErrorClassObject("SQLite")
   {}
   std::string CodeToString(int code) const override;
};

class TavErrorClass {
public:
   constexpr explicit TavErrorClass(const TavErrorClassObject* obj)
      : _obj(obj)
   {}

   std::string ClassName() const { return _obj->ClassName(); }
   std::string CodeToString(int code) const { return _obj->CodeToString(code); }

   bool operator==(const TavErrorClass& other) const { return _obj == other._obj; }
   bool operator!=(const TavErrorClass& other) const { return _obj != other._obj; }

   static const TavErrorClass NONE;    // "NONE": the generic failure, code 0
   static const TavErrorClass Errno;   // "errno"
   static const TavErrorClass Tav;     // "TAV": TavErrorCode::ErrNum
   static const TavErrorClass OLT;     // "OLT": network file copy library
   static const TavErrorClass SQLite;  // "SQLite"
   static const TavErrorClass ParvLib; // "ParvLib": virtual-disk library
   static const TavErrorClass TrusLib; // "TrusLib": object library
   static const TavErrorClass NepIO;   // "NepIO": file-IO library
   static const TavErrorClass Hvk;     // "Hvk": hypervisor kernel
   static const TavErrorClass Uq;      // "Uq": data-protection transport

private:
   const TavErrorClassObject* _obj;
};
