#include "platform/zulat/Remote.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include "platform/zulat/Fault.h"

namespace Zulat {

namespace {

[[noreturn]] void Raise(const Kernix::Ref<MethodFault>& fault)
{
   fault->ThrowInternal();
   __builtin_unreachable();
}

constexpr int kMaxDepth = 64;
const char* const kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

std::string_view LocalName(const char* qname)
{
   std::string_view n(qname);
   size_t c = n.find(':');
   return c == std::string_view::npos ? n : n.substr(c + 1);
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local)
{
   for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && LocalName(c.name()) == local)
         return c;
   }
   return {};
}

void Write(pugi::xml_node parent, const SoapNode& node)
{
   pugi::xml_node e = parent.append_child(node.name.empty() ? "value" : node.name.c_str());
   if (!node.type.empty())
      e.append_attribute("type") = node.type.c_str();
   if (!node.text.empty())
      e.append_child(pugi::node_pcdata).set_value(node.text.c_str());
   for (const SoapNode& c : node.children)
      Write(e, c);
}

SoapNode Read(pugi::xml_node e, int depth)
{
   if (depth > kMaxDepth)
      throw Kernix::InvalidArgumentException("SOAP value nested too deeply");
   SoapNode out{std::string(LocalName(e.name()))};
   for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute()) {
      if (LocalName(a.name()) == "type")
         out.type = std::string(LocalName(a.value()));
   }
   for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element)
         out.children.push_back(Read(c, depth + 1));
      else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)
         out.text += c.value();
   }
   return out;
}

std::string ToText(const pugi::xml_document& doc)
{
   std::ostringstream os;
   doc.save(os, "", pugi::format_raw);
   return os.str();
}

pugi::xml_node NewBody(pugi::xml_document& doc)
{
   pugi::xml_node env = doc.append_child("soapenv:Envelope");
   env.append_attribute("xmlns:soapenv") = kEnvNs;
   env.append_attribute("xmlns:xsi") = kXsiNs;
   return env.append_child("soapenv:Body");
}

pugi::xml_node ParseBody(pugi::xml_document& doc, std::string_view text)
{
   pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
   if (!r)
      throw Kernix::InvalidArgumentException(std::string("Malformed SOAP text: ") + r.description());
   pugi::xml_node body = Child(Child(doc, "Envelope"), "Body");
   if (!body)
      throw Kernix::InvalidArgumentException("SOAP text without an envelope body");
   return body;
}

std::mutex& FaultLock()
{
   static std::mutex m;
   return m;
}

std::map<std::string, RemoteFaultFactory>& Faults()
{
   static std::map<std::string, RemoteFaultFactory> m;
   return m;
}

template <class F>
RemoteFaultFactory Plain()
{
   return [](const SoapNode&, const std::string& message) {
      Kernix::Ref<MethodFault> f(new F());
      f->SetMessage(message);
      return f;
   };
}

const bool sRuntimeFaults = [] {
   RegisterRemoteFault("ManagedObjectNotFound", [](const SoapNode& m, const std::string& message) {
      Kernix::Ref<MethodFault> f(new Fault::ManagedObjectNotFound(m.GetRef("obj").get()));
      f->SetMessage(message);
      return f;
   });
   RegisterRemoteFault("NotSupported", Plain<Fault::NotSupported>());
   RegisterRemoteFault("NotImplemented", Plain<Fault::NotImplemented>());
   RegisterRemoteFault("RequestCanceled", Plain<Fault::RequestCanceled>());
   RegisterRemoteFault("InvalidArgument", [](const SoapNode& m, const std::string& message) {
      Kernix::Ref<MethodFault> f(new Fault::InvalidArgument(m.Get("invalidProperty")));
      f->SetMessage(message);
      return f;
   });
   RegisterRemoteFault("RuntimeFault", Plain<RuntimeFault>());
   return true;
}();

} // namespace

SoapNode& SoapNode::Add(SoapNode child)
{
   children.push_back(std::move(child));
   return children.back();
}

SoapNode& SoapNode::Add(std::string childName, std::string childText, std::string childType)
{
   return Add(SoapNode(std::move(childName), std::move(childText), std::move(childType)));
}

SoapNode& SoapNode::AddRef(std::string childName, const MoRef& ref)
{
   return Add(std::move(childName), ref.GetId(), ref.GetTypeName());
}

const SoapNode* SoapNode::Find(std::string_view childName) const
{
   for (const SoapNode& c : children) {
      if (c.name == childName)
         return &c;
   }
   return nullptr;
}

SoapNode* SoapNode::Find(std::string_view childName)
{
   for (SoapNode& c : children) {
      if (c.name == childName)
         return &c;
   }
   return nullptr;
}

std::vector<const SoapNode*> SoapNode::FindAll(std::string_view childName) const
{
   std::vector<const SoapNode*> out;
   for (const SoapNode& c : children) {
      if (c.name == childName)
         out.push_back(&c);
   }
   return out;
}

std::string SoapNode::Get(std::string_view childName, const std::string& missing) const
{
   const SoapNode* c = Find(childName);
   return c ? c->text : missing;
}

bool SoapNode::GetBool(std::string_view childName, bool missing) const
{
   const SoapNode* c = Find(childName);
   return c ? c->AsBool() : missing;
}

int64_t SoapNode::GetInt(std::string_view childName, int64_t missing) const
{
   const SoapNode* c = Find(childName);
   return c ? c->AsInt(missing) : missing;
}

int64_t SoapNode::AsInt(int64_t missing) const
{
   if (text.empty())
      return missing;
   errno = 0;
   char* end = nullptr;
   long long v = std::strtoll(text.c_str(), &end, 10);
   if (errno != 0 || end == text.c_str() || *end != '\0')
      return missing;
   return v;
}

Kernix::Ref<MoRef> SoapNode::AsRef() const { return Kernix::Ref<MoRef>(new MoRef(type, text)); }

Kernix::Ref<MoRef> SoapNode::GetRef(std::string_view childName) const
{
   const SoapNode* c = Find(childName);
   if (!c || (c->text.empty() && c->type.empty()))
      return {};
   return c->AsRef();
}

std::string SoapNodeToXml(const SoapNode& node)
{
   pugi::xml_document doc;
   Write(doc, node);
   return ToText(doc);
}

SoapNode ParseSoapNode(std::string_view xml)
{
   pugi::xml_document doc;
   pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
   if (!r || !doc.document_element())
      throw Kernix::InvalidArgumentException("Malformed SOAP value");
   return Read(doc.document_element(), 0);
}

std::string WriteSoapCall(const MoRef& self, const std::string& method, const std::vector<SoapNode>& args,
                          const RequestContext* context)
{
   pugi::xml_document doc;
   pugi::xml_node body = NewBody(doc);
   if (context != nullptr) {
      pugi::xml_node header;
      for (const auto& [key, value] : context->GetItems()) {
         if (!RequestContext::IsSendableKey(key))
            continue;
         if (!header)
            header = body.parent().insert_child_before("soapenv:Header", body);
         header.append_child(key.c_str()).append_child(pugi::node_pcdata).set_value(value.c_str());
      }
   }
   pugi::xml_node op = body.append_child(method.c_str());
   SoapNode thisNode("_this", self.GetId(), self.GetTypeName());
   Write(op, thisNode);
   for (const SoapNode& a : args)
      Write(op, a);
   return ToText(doc);
}

std::string WriteSoapResult(const std::string& method, const SoapNode* result)
{
   pugi::xml_document doc;
   pugi::xml_node op = NewBody(doc).append_child((method + "Response").c_str());
   if (result) {
      SoapNode r = *result;
      r.name = "returnval";
      Write(op, r);
   }
   return ToText(doc);
}

std::string WriteSoapFault(const std::string& faultType, const std::string& message, const SoapNode& members)
{
   pugi::xml_document doc;
   pugi::xml_node f = NewBody(doc).append_child("soapenv:Fault");
   f.append_child("faultcode").append_child(pugi::node_pcdata).set_value("ServerFaultCode");
   f.append_child("faultstring").append_child(pugi::node_pcdata).set_value(message.c_str());
   SoapNode detail = members;
   detail.name = faultType;
   Write(f.append_child("detail"), detail);
   return ToText(doc);
}

SoapCall ParseSoapCall(std::string_view envelope)
{
   pugi::xml_document doc;
   pugi::xml_node body = ParseBody(doc, envelope);
   Kernix::Ref<RequestContext> context;
   if (pugi::xml_node header = Child(Child(doc, "Envelope"), "Header")) {
      for (pugi::xml_node c = header.first_child(); c; c = c.next_sibling()) {
         if (c.type() != pugi::node_element ||
             c.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }))
            continue;
         if (!context)
            context = new RequestContext();
         std::string name = c.name();
         const size_t colon = name.find(':');
         context->Set(colon == std::string::npos ? name : name.substr(colon + 1), c.text().get());
      }
   }
   pugi::xml_node op = body.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
   if (!op)
      throw Kernix::InvalidArgumentException("SOAP call without an operation");
   SoapNode call = Read(op, 0);
   SoapCall out;
   out.method = call.name;
   for (SoapNode& a : call.children) {
      if (a.name == "_this" && !out.self)
         out.self = a.AsRef();
      else
         out.args.push_back(std::move(a));
   }
   if (!out.self)
      throw Kernix::InvalidArgumentException("SOAP call without _this");
   out.context = context;
   return out;
}

SoapNode ParseSoapAnswer(std::string_view envelope, const std::string& method)
{
   pugi::xml_document doc;
   pugi::xml_node body = ParseBody(doc, envelope);
   if (pugi::xml_node fault = Child(body, "Fault")) {
      std::string message = Child(fault, "faultstring").text().get();
      pugi::xml_node detail = Child(fault, "detail");
      pugi::xml_node f =
         detail ? detail.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; }) : pugi::xml_node();
      SoapNode members = f ? Read(f, 0) : SoapNode("RuntimeFault");
      ThrowRemoteFault(members.name, members, message);
   }
   pugi::xml_node answer = Child(body, method + "Response");
   if (!answer)
      throw Kernix::Exception("no " + method + "Response");
   SoapNode all = Read(answer, 0);
   if (SoapNode* r = all.Find("returnval"))
      return std::move(*r);
   return SoapNode("returnval");
}

void RegisterRemoteFault(const std::string& typeName, RemoteFaultFactory factory)
{
   std::lock_guard<std::mutex> g(FaultLock());
   Faults()[typeName] = std::move(factory);
}

void ThrowRemoteFault(const std::string& typeName, const SoapNode& members, const std::string& message)
{
   Kernix::Ref<MethodFault> fault = MakeRemoteFault(typeName, members, message);
   Raise(fault);
}

Kernix::Ref<MethodFault> MakeRemoteFault(const std::string& typeName, const SoapNode& members,
                                         const std::string& message)
{
   RemoteFaultFactory factory;
   {
      std::lock_guard<std::mutex> g(FaultLock());
      auto it = Faults().find(typeName);
      if (it != Faults().end())
         factory = it->second;
   }
   Kernix::Ref<MethodFault> fault;
   if (factory)
      fault = factory(members, message);
   if (!fault)
      fault = new RuntimeFault(message.empty() ? typeName : message);
   return fault;
}

const Version* DiscoverVersion(ServiceUserAgent* service, const std::string& ns)
{
   Kernix::Http::Request req;
   req.method = "GET";
   req.path = service->GetPath() + "/versions?ns=" + ns;
   Kernix::Ref<Kernix::Http::Response> resp = service->GetUserAgent()->Send(req);
   if (resp->GetStatus() != Kernix::Http::ResponseCode::OK) {
      throw Kernix::Exception("Version discovery of " + ns + " at " + service->GetPath() +
                              " failed: " + std::to_string(resp->GetStatus()) + " " + resp->GetReason());
   }
   std::istringstream lines(resp->GetBody());
   std::string line;
   while (std::getline(lines, line)) {
      if (const Version* v = FindVersion(line))
         return v;
   }
   throw Kernix::Exception("The service at " + service->GetPath() + " speaks no known version of " + ns);
}

namespace Soap {

RemoteStubAdapter::RemoteStubAdapter(ServiceUserAgent* service, const Version* version)
   : _service(service),
     _version(version)
{
   if (!service)
      throw Kernix::InvalidArgumentException("service");
}

void RemoteStubAdapter::SetCallTimeout(uint64_t us) { _service->GetUserAgent()->SetTimeout(us); }

SoapNode RemoteStubAdapter::Call(const MoRef& self, const std::string& method, const std::vector<SoapNode>& args)
{
   Kernix::Http::Request req;
   req.method = "POST";
   req.path = _service->GetPath();
   req.headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
   req.headers.emplace_back("SOAPAction", _version ? "urn:" + _version->GetName() : std::string("urn:default"));
   {
      std::lock_guard<std::mutex> g(_mutex);
      if (_closed)
         throw Kernix::InvalidStateException("Stub adapter is closed");
      if (!_cookie.empty())
         req.headers.emplace_back("Cookie", _cookie);
   }
   req.body = WriteSoapCall(self, method, args, GetThreadInvokeContextIfSet());
   Kernix::Ref<Kernix::Http::Response> resp;
   try {
      resp = _service->GetUserAgent()->Send(req);
   } catch (const Kernix::TimeoutException&) {
      throw;
   } catch (const Kernix::Exception& e) {
      // Callers tell a refused connection (the agent is not there) apart
      // from other transport failures.
      if (e.GetMessage().find("Connection refused") != std::string::npos)
         throw Kernix::SystemException(ECONNREFUSED, e.GetMessage());
      throw;
   }
   std::string setCookie = resp->GetHeader("Set-Cookie");
   if (!setCookie.empty()) {
      std::lock_guard<std::mutex> g(_mutex);
      _cookie = setCookie.substr(0, setCookie.find(';'));
   }
   try {
      return ParseSoapAnswer(resp->GetBody(), method);
   } catch (const MethodFault::Exception&) {
      throw;
   } catch (const Kernix::Exception& e) {
      throw Kernix::Exception("Bad answer to " + method + ": HTTP " + std::to_string(resp->GetStatus()) + " " +
                              resp->GetReason() + ": " + e.GetMessage());
   }
}

void RemoteStubAdapter::Invoke(const MoRef*, const ManagedMethod*, const std::vector<Kernix::Ref<Any>>&,
                               Kernix::Ref<Any>&, RequestContext*)
{
   Kernix::Ref<MethodFault> f(new Fault::NotSupported());
   f->SetMessage("Typed calls do not reach outside agents");
   Raise(f);
}

void RemoteStubAdapter::Close()
{
   std::lock_guard<std::mutex> g(_mutex);
   _closed = true;
   _cookie.clear();
}

} // namespace Soap
} // namespace Zulat
