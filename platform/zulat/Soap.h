// SOAP 1.1 text of values, requests, responses and faults.
//
// The text is ordinary SOAP 1.1 XML: an Envelope with a Body; values are
// elements whose xsi:type names their type (xsd:string, xsd:long, ... for
// primitives, the WSDL name for API types); a data object's members are
// child elements in member order, unset members omitted, array members
// repeated; a managed-object reference is an element with a type attribute
// and the id as text. A request is the operation element (the WSDL
// operation name) holding _this and one element per argument; a response
// is <Operation>Response holding returnval elements; a fault is a
// soapenv:Fault with faultcode, faultstring and the fault object in detail.
// Namespace prefixes are not significant when reading, so a request written
// by any SOAP client (or by hand) is read.
//
// Contract the system relies on:
//  - What Serialize* writes is UTF-8 of XML 1.0 characters only, whatever
//    the strings hold, and reads back through the matching Parse* /
//    DeserializeSoapToObject to an equal value: strings keep every byte (a
//    byte XML cannot carry as it stands, a control character or a byte of
//    no UTF-8 character XML has, travels as the private-use character
//    U+E000 + byte, and a private-use character of that form as its bytes).
//  - Bad input never crashes: malformed XML, unknown types or operations,
//    values of the wrong type, out-of-range numbers, members the type does
//    not have and nesting deeper than 64 levels raise
//    Fault::InvalidArgument::Exception (a platform exception) whose
//    invalidProperty names the offending path when there is one.
//  - Member versions are not filtered: every set member is written and
//    every known member is read (the version argument is accepted for the
//    callers' sake).
//  - Pure functions of their arguments and the registered types: safe on
//    any thread.
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/zulat/Dispatch.h"
#include "platform/zulat/Session.h"
#include "platform/zulat/Stub.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace Zulat {

// One value as a standalone XML document (root element "obj").
std::string SerializeObjectToSoap(const Any* obj, const Version* version);
// Reads what SerializeObjectToSoap wrote. expected, when given, must be the
// value's type or a base of it (else the type mismatch is raised).
void DeserializeSoapToObject(std::string_view text, Kernix::Ref<Any>& out, const Version* version = nullptr,
                             const Type* expected = nullptr, int options = 0);

namespace Soap {

extern const char* const kNamespace; // of the API's elements: "urn:tav"

// A request carries the caller's request context, when it has items, as
// the SOAP Header: one element per key, its text the value (keys that are
// not plain XML names are not sent).
std::string SerializeRequest(const MoRef& self, const ManagedMethod* method, const ArgVector& args,
                             const RequestContext* context = nullptr);

struct Request {
   Kernix::Ref<MoRef> self;
   const ManagedMethod* method = nullptr;
   ArgVector args;                      // one element per declared parameter, null when absent
   Kernix::Ref<RequestContext> context; // the Header's simple elements; null without a Header
};
// Property reads use the operation "RetrieveProperty" with _this and name.
Request ParseRequest(std::string_view text);

std::string SerializeResponse(const ManagedMethod* method, const Any* result);
std::string SerializeFault(const MethodFault* fault);
// Reads a response to method; a fault answer is thrown as the fault's own
// exception class.
void ParseResponse(std::string_view text, const ManagedMethod* method, Kernix::Ref<Any>& result);

// The server side of one request: parse, find the object, dispatch, answer.
// Sets httpStatus to 200 or, for a fault, 500. Never throws.
using Resolver = std::function<Kernix::Ref<ManagedObject>(const MoRef&)>;
std::string HandleRequest(std::string_view text, const Resolver& resolve, int& httpStatus);
// As above, for a call of session: the call runs as the current activation
// (Session.h), with the request's context, after the adapter server's
// validator let it through; a refused call answers the validator's fault and
// is not dispatched.
std::string HandleRequest(std::string_view text, const Resolver& resolve, Session* session, int& httpStatus);
// As above, for an endpoint that may answer later: the property collector's
// calls (ServedPropertyCollector.h) are served by the collector after the
// same validation, and a wait that pends answers later from another thread;
// every other call answers before this returns. answer runs exactly once.
// connection names the endpoint's connection the request came on, for the
// collector's waits (NewCollectorConnection); 0 for none.
using Answer = std::function<void(std::string text, int httpStatus)>;
void HandleRequestAsync(std::string_view text, const Resolver& resolve, Session* session, const Answer& answer,
                        uint64_t connection = 0);

// A stub adapter that sends each call as SOAP text through send (which
// returns the reply text; a transport failure is its exception).
class SoapStubAdapter : public StubAdapter {
public:
   using Transport = std::function<std::string(const std::string& request)>;
   explicit SoapStubAdapter(Transport send)
      : _send(std::move(send))
   {}
   void Invoke(const MoRef* self, const ManagedMethod* method, const ArgVector& args, Kernix::Ref<Any>& result,
               RequestContext* context) override;

private:
   Transport _send;
};

} // namespace Soap
} // namespace Zulat
