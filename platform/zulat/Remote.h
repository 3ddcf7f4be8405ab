// Calls to the managed objects of outside agents (the host management agent,
// the data-protection daemon): the untyped SOAP value tree they exchange, the
// service user agent that carries a namespace's calls to one HTTP service
// path, version discovery, and the stub adapter the agents' stubs call
// through.
//
// On the wire a call is one HTTP POST of a SOAP 1.1 envelope to the service
// path: the body holds the operation element (the method name) with _this (a
// reference: a type attribute and the id as text) and one child per
// argument; the answer is <method>Response with returnval children, or a
// soapenv:Fault whose detail holds one element named after the fault type
// with the fault's members. Values are plain elements: a leaf is its text, a
// data object its member elements, an array repeated elements.
//
// Contract the system relies on:
//  - SoapNode's XML form reads back to an equal tree (names, type attributes,
//    texts and child order). ParseSoapNode never crashes on bad input: it
//    throws Kernix::InvalidArgumentException.
//  - RemoteStubAdapter::Call performs one call, carrying the calling
//    thread's invocation context (Stub.h), and returns the returnval
//    node (an empty node named "returnval" when the method returns nothing).
//    A fault answer is thrown as the fault's own exception class when its
//    type was registered with RegisterRemoteFault, else as a RuntimeFault
//    carrying the fault string. A transport failure (connect, TLS, time-out)
//    throws Kernix::Exception; a connection refused throws
//    Kernix::SystemException with errno ECONNREFUSED (111).
//  - The adapter keeps the session cookie the agent sets and sends it with
//    every later call, also over a user agent without a cookie store. After
//    Close every call throws Kernix::InvalidStateException.
//  - DiscoverVersion asks the service for the versions of a namespace it
//    speaks and returns the newest one this process knows, or throws when the
//    service answers none the process knows.
//  - All calls are safe from any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernix/Http.h"
#include "platform/kernix/Object.h"
#include "platform/zulat/MethodFault.h"
#include "platform/zulat/MoRef.h"
#include "platform/zulat/Stub.h"
#include "platform/zulat/TypeInfoLoader.h"

namespace Zulat {

struct SoapNode {
   std::string name;
   std::string type; // xsi:type, or a reference's type; "" when none
   std::string text;
   std::vector<SoapNode> children;

   SoapNode() = default;
   explicit SoapNode(std::string name_, std::string text_ = std::string(), std::string type_ = std::string())
      : name(std::move(name_)),
        type(std::move(type_)),
        text(std::move(text_))
   {}

   // Appends a child and returns it (valid until the next Add).
   SoapNode& Add(SoapNode child);
   SoapNode& Add(std::string childName, std::string childText, std::string childType = std::string());
   SoapNode& AddRef(std::string childName, const MoRef& ref);
   SoapNode& AddBool(std::string childName, bool value) { return Add(std::move(childName), value ? "true" : "false"); }
   SoapNode& AddInt(std::string childName, int64_t value) { return Add(std::move(childName), std::to_string(value)); }

   // The first child of that name, or null.
   const SoapNode* Find(std::string_view childName) const;
   SoapNode* Find(std::string_view childName);
   std::vector<const SoapNode*> FindAll(std::string_view childName) const;
   // The text of the first child of that name, or missing.
   std::string Get(std::string_view childName, const std::string& missing = std::string()) const;
   bool GetBool(std::string_view childName, bool missing = false) const;
   int64_t GetInt(std::string_view childName, int64_t missing = 0) const;
   // This node read as a reference (type attribute and id).
   Kernix::Ref<MoRef> AsRef() const;
   // The child of that name read as a reference, or null.
   Kernix::Ref<MoRef> GetRef(std::string_view childName) const;
   bool AsBool() const { return text == "true" || text == "1"; }
   int64_t AsInt(int64_t missing = 0) const;

   bool operator==(const SoapNode& o) const = default;
};

// The node as an XML element (no document declaration).
std::string SoapNodeToXml(const SoapNode& node);
// Reads one element. Throws Kernix::InvalidArgumentException on bad input.
SoapNode ParseSoapNode(std::string_view xml);

// The SOAP envelope of a call and of its answers (what both ends write). A
// call carries the items of context, when given, as its SOAP Header (one
// element per key that is a plain XML name).
std::string WriteSoapCall(const MoRef& self, const std::string& method, const std::vector<SoapNode>& args,
                          const RequestContext* context = nullptr);
std::string WriteSoapResult(const std::string& method, const SoapNode* result);
std::string WriteSoapFault(const std::string& faultType, const std::string& message, const SoapNode& members);
struct SoapCall {
   Kernix::Ref<MoRef> self;
   std::string method;
   std::vector<SoapNode> args;
   // The Header's simple elements; null without a Header.
   Kernix::Ref<RequestContext> context;
};
SoapCall ParseSoapCall(std::string_view envelope);
// Reads the answer to method: the returnval node (an empty one named
// "returnval" for a void answer). A fault answer is thrown as
// ThrowRemoteFault does; text that is no answer to method throws
// Kernix::Exception.
SoapNode ParseSoapAnswer(std::string_view envelope, const std::string& method);

// Builds the fault of a registered fault type from the fault element
// (members as children) and its message.
using RemoteFaultFactory = std::function<Kernix::Ref<MethodFault>(const SoapNode& members, const std::string& message)>;
// Registers the factory for the wire type name (for example
// "NotAuthenticated"). Call before main; later registrations replace.
void RegisterRemoteFault(const std::string& typeName, RemoteFaultFactory factory);
// The fault the factory registered for typeName builds, or a RuntimeFault
// carrying message (the type name when empty) for an unknown type.
Kernix::Ref<MethodFault> MakeRemoteFault(const std::string& typeName, const SoapNode& members,
                                         const std::string& message);
// Throws the fault the factory registered for typeName builds, or a
// RuntimeFault carrying message for an unknown type.
[[noreturn]] void ThrowRemoteFault(const std::string& typeName, const SoapNode& members, const std::string& message);

// A user agent with the service path its namespace's calls are posted to.
class ServiceUserAgent : public Kernix::ObjectImpl {
public:
   ServiceUserAgent(Kernix::Http::UserAgent* userAgent, std::string path)
      : _userAgent(userAgent),
        _path(std::move(path))
   {}
   Kernix::Http::UserAgent* GetUserAgent() const { return _userAgent.get(); }
   const std::string& GetPath() const { return _path; }

private:
   Kernix::Ref<Kernix::Http::UserAgent> _userAgent;
   std::string _path;
};

// The newest version of ns (its wire prefix, "orv", "nfc", "uq") the
// service speaks and this process knows. Throws Kernix::Exception when the
// service cannot be asked or speaks none of them.
const Version* DiscoverVersion(ServiceUserAgent* service, const std::string& ns);

namespace Soap {

class RemoteStubAdapter : public StubAdapter {
public:
   // version may be null (the service's default).
   RemoteStubAdapter(ServiceUserAgent* service, const Version* version);

   // One call (see the header comment). Virtual so that tests can answer
   // calls without a peer.
   virtual SoapNode Call(const MoRef& self, const std::string& method, const std::vector<SoapNode>& args);
   // The typed calls of this runtime do not go to outside agents.
   void Invoke(const MoRef* self, const ManagedMethod* method, const std::vector<Kernix::Ref<Any>>& args,
               Kernix::Ref<Any>& result, RequestContext* context) override;
   virtual void Close();
   const Version* GetVersion() const { return _version; }
   // Time limit of one call in microseconds (the user agent's default when 0).
   void SetCallTimeout(uint64_t us);

protected:
   ~RemoteStubAdapter() override = default;

private:
   Kernix::Ref<ServiceUserAgent> _service;
   const Version* _version;
   mutable std::mutex _mutex;
   std::string _cookie;
   bool _closed = false;
};

} // namespace Soap
} // namespace Zulat
