#include "server/core/DataPathConnection.h"

#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "server/core/TavSrv.h"
#include "server/core/TimedAsioStream.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {

// Stands in for the wire server's connection: it names the peer in the log
// and closes the stream, so that a client is not left hanging.
class ClosingConnection : public DataPathConnection, public Kernix::ObjectImpl {
public:
   ClosingConnection(TavSrv& server, Kernix::System::Stream* stream)
      : _server(&server),
        _stream(stream)
   {
      try {
         Kernix::Ref<Kernix::System::BindingInfo> local, peer;
         _stream->GetBindingInfo(Kernix::System::Stream::BINDING_TCP, local, peer);
         if (auto* tcp = dynamic_cast<Kernix::System::TCPBindingInfo*>(peer.get())) {
            _name = Kernix::ASPrint("[%1]:%2", tcp->GetAddress(), tcp->GetPort());
         }
      } catch (const std::exception&) {
         _name = "[unknown]";
      }
   }
   void Start() override
   {
      Kernix::Service::Log(TavLogger::DeltaLog(), Kernix::Service::Logger::LEVEL_INFO,
                           "Accepted data-path connection %1 on %2; no wire server serves it", _name,
                           _stream->ToString());
      Stop();
   }
   void Stop() override
   {
      std::lock_guard<std::mutex> g(_lock);
      if (_stopping)
         return;
      _stopping = true;
      Kernix::Ref<ClosingConnection> self(this);
      auto removed = [self] {
         self->_server->RemoveClient(self.get());
         self->_server = nullptr;
      };
      if (auto* timed = dynamic_cast<TimedAsioStream*>(_stream.get())) {
         timed->Close(removed, true);
      } else {
         _stream->Close();
         removed();
      }
   }
   void RequestPauseNetwork() override {}
   void ResumeNetwork() override {}
   std::string GetName() const override { return _name; }
   std::string GetGroupId() const override { return ""; }

private:
   Kernix::Ref<TavSrv> _server;
   Kernix::Ref<Kernix::System::Stream> _stream;
   std::string _name;
   std::mutex _lock;
   bool _stopping = false;
};

class ClosingFactory : public ClientConnectionFactory {
public:
   Kernix::Ref<DataPathConnection> NewConnection(TavSrv& server, Kernix::System::Stream* stream) override
   {
      return Kernix::Ref<DataPathConnection>(new ClosingConnection(server, stream));
   }
};

} // namespace

ClientConnectionFactory& DefaultClientConnectionFactory()
{
   static ClosingFactory factory;
   return factory;
}

} // namespace TavServer
