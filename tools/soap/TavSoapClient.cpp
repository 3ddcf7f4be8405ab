#include "tools/soap/TavSoapClient.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/zulat/MethodFault.h"
#include "platform/zulat/Stub.h"
#include "tools/login-token/LoginToken.h"

namespace TavTools {

namespace asio = boost::asio;
namespace http = boost::beast::http;

TavSoapClient::TavSoapClient(std::string endpointPath)
   : _path(std::move(endpointPath))
{
   _adapter = new Zulat::Soap::SoapStubAdapter([this](const std::string& request) { return Post(request); });
}

std::string TavSoapClient::Post(const std::string& body, int* status)
{
   asio::io_context io;
   asio::local::stream_protocol::socket s(io);
   s.connect(asio::local::stream_protocol::endpoint(_path));
   http::request<http::string_body> req(http::verb::post, "/tav", 11);
   req.set(http::field::host, "localhost");
   req.set(http::field::content_type, "text/xml");
   if (!_cookie.empty())
      req.set(http::field::cookie, _cookie);
   req.body() = body;
   req.prepare_payload();
   http::write(s, req);
   boost::beast::flat_buffer buffer;
   http::response<http::string_body> res;
   http::read(s, buffer, res);
   if (status != nullptr)
      *status = static_cast<int>(res.result_int());
   const auto setCookie = res[http::field::set_cookie];
   if (!setCookie.empty()) {
      std::string c(setCookie.data(), setCookie.size());
      _cookie = c.substr(0, c.find(';'));
   }
   return res.body();
}

void TavSoapClient::LoginByJWT(const std::string& serviceId, const std::string& keyFile)
{
   std::ifstream in(keyFile);
   std::string secret;
   if (!std::getline(in, secret))
      throw std::runtime_error("cannot read the login key file " + keyFile);
   LoginToken::Spec spec;
   spec.serviceId = serviceId;
   spec.expiresAt = std::time(nullptr) + 3600;
   std::string token;
   const std::string err = LoginToken::Sign(spec, secret, token);
   if (!err.empty())
      throw std::runtime_error("cannot sign a login token: " + err);
   Stub<Tav::Replica::SessionManager>("TavSessionManager")->LoginByJWT(serviceId, "1", token);
}

bool TavSoapClient::WaitTask(const Zulat::MoRef* task, double timeoutSec, Kernix::Ref<Tav::Replica::TaskInfo>& info)
{
   using Clock = std::chrono::steady_clock;
   const auto end = Clock::now() + std::chrono::duration<double>(timeoutSec);
   Kernix::Ref<Tav::Replica::Task> stub = Stub<Tav::Replica::Task>(task->GetId());
   auto pause = std::chrono::milliseconds(2);
   for (;;) {
      stub->GetInfo(info);
      if (info && (info->state == Tav::Replica::TaskInfo::State::success ||
                   info->state == Tav::Replica::TaskInfo::State::error)) {
         return true;
      }
      if (Clock::now() >= end)
         return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
   }
}

std::string TavSoapClient::TaskFailure(const Zulat::MoRef* task, double timeoutSec)
{
   Kernix::Ref<Tav::Replica::TaskInfo> info;
   if (!WaitTask(task, timeoutSec, info))
      return "the task " + task->GetId() + " did not finish";
   if (info->state == Tav::Replica::TaskInfo::State::success)
      return std::string();
   return info->error ? std::string(info->error->_GetType()->GetName()) + ": " + info->error->GetMessage()
                      : std::string("the task failed");
}

Kernix::Ref<Tav::Replica::HostFilePathLocation> TavSoapClient::Location(const std::string& datastore,
                                                                        const std::string& path)
{
   Kernix::Ref<Tav::Replica::HostFilePathLocation> loc(new Tav::Replica::HostFilePathLocation());
   loc->hostDatastoreUUID = datastore;
   loc->hostPathname = path;
   return loc;
}

Kernix::Ref<Tav::Replica::GroupSpec> TavSoapClient::SimpleGroupSpec(const std::string& id, const std::string& datastore,
                                                                    const std::vector<std::string>& disks)
{
   using namespace Tav::Replica;
   auto location = [&](const std::string& path) {
      return Kernix::Ref<Tav::Replica::Location>(Location(datastore, path));
   };
   Kernix::Ref<GroupSpec> spec(new GroupSpec());
   spec->id = id;
   spec->rpo = 15;
   Kernix::Ref<VirtualMachineSpec> vm(new VirtualMachineSpec());
   vm->virtualMachineIdent = new IdentSpec();
   vm->virtualMachineIdent->id = id;
   vm->virtualMachineIdent->location = location(id);
   vm->replicatedDisks = new Zulat::DataArray<DiskSpec>();
   for (const std::string& d : disks) {
      Kernix::Ref<DiskSpec> disk(new DiskSpec());
      disk->diskIdent = new IdentSpec();
      disk->diskIdent->id = d;
      disk->diskIdent->location = location(id + "/" + d + ".zimg");
      vm->replicatedDisks->items.push_back(disk);
   }
   spec->vms = new Zulat::DataArray<VirtualMachineSpec>();
   spec->vms->items.push_back(vm);
   return spec;
}

std::string TavSoapClient::Describe(const std::exception& e)
{
   if (const auto* f = dynamic_cast<const Zulat::MethodFault::Exception*>(&e)) {
      const Zulat::MethodFault* fault = f->GetFault();
      return std::string(fault->_GetType()->GetName()) + ": " + fault->GetMessage();
   }
   return e.what();
}

} // namespace TavTools
