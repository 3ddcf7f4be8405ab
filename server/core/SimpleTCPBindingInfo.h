// The address and port of one end of a TCP connection, immutable once made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernix/Stream.h"

typedef struct ssl_st SSL;

namespace TavServer {

class SimpleTCPBindingInfo : public Kernix::System::TCPBindingInfo, public Kernix::ObjectImpl {
public:
   SimpleTCPBindingInfo(std::string address, int port)
      : _address(std::move(address)),
        _port(port)
   {}
   std::string GetAddress() override { return _address; }
   int GetPort() override { return _port; }
   // "<TCP 'address : port'>"
   std::string ToString() const override;

private:
   std::string _address;
   int _port;
};

// The certificate a TLS peer presented, read from the live connection: only
// its thumbprint is offered (the other operations throw
// NotImplementedException). The connection is held without a reference, so
// the object is valid only while the stream that made it lives.
class SimpleCertificate : public Kernix::Crypto::Certificate, public Kernix::ObjectImpl {
public:
   explicit SimpleCertificate(SSL* connection)
      : _connection(connection)
   {}
   Kernix::Ref<Kernix::Crypto::Certificate> GetParent() override;
   std::vector<uint8_t> GetBlob() override;
   void GetBlob(std::vector<uint8_t>& out) override;
   std::string GetSSLThumbprint() override;
   // The peer certificate's digest named by selector ("sha1", "sha256",
   // ...); "" (and a line on "Asio") when the peer sent no certificate.
   std::string GetThumbprintByName(const std::string& selector) override;
   int64_t GetNotBefore() override;
   int64_t GetNotAfter() override;
   std::string GetPublicKey() override;
   bool Equals(Kernix::Crypto::Certificate* other) override;
   std::string GetSubjectDN() override;
   std::string GetIssuerDN() override;
   std::string GetContentPEM() override;
   bool CheckHostname(const std::string& name) override;
   bool CheckIpAddress(const std::string& address) override;

private:
   SSL* const _connection;
};

// The peer end of a TLS connection: its certificate (the other operations
// throw NotImplementedException). Valid while the stream that made it lives.
class SimpleSSLBindingInfo : public Kernix::System::SSLBindingInfo, public Kernix::ObjectImpl {
public:
   explicit SimpleSSLBindingInfo(SSL* connection)
      : _certificate(new SimpleCertificate(connection))
   {}
   std::string GetSubjectName() override;
   Kernix::Ref<Kernix::Crypto::Certificate> GetPeerCertificate() override { return _certificate; }
   std::string GetSSLThumbprint() override;
   bool IsCertificateTrusted() override;
   bool IsMatchedByName(const std::string&) override;
   int GetCertificateErrors() override;

private:
   const Kernix::Ref<Kernix::Crypto::Certificate> _certificate;
};

} // namespace TavServer
