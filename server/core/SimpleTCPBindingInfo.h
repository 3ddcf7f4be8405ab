// The address and port of one end of a TCP connection, immutable once made.
#pragma once

#include <string>

#include "platform/kernix/Stream.h"

namespace TavServer {

class SimpleTCPBindingInfo : public Kernix::System::TCPBindingInfo, public Kernix::ObjectImpl {
 public:
  SimpleTCPBindingInfo(std::string address, int port) : _address(std::move(address)), _port(port) {}
  std::string GetAddress() override { return _address; }
  int GetPort() override { return _port; }
  // "<TCP 'address : port'>"
  std::string ToString() const override;

 private:
  std::string _address;
  int _port;
};

// The peer certificate of a TLS connection; the certificate object itself is
// not offered, only its thumbprint and subject.
class SimpleSSLBindingInfo : public Kernix::System::SSLBindingInfo, public Kernix::ObjectImpl {
 public:
  SimpleSSLBindingInfo(std::string subject, std::string thumbprint)
      : _subject(std::move(subject)), _thumbprint(std::move(thumbprint)) {}
  std::string GetSubjectName() override { return _subject; }
  Kernix::Ref<Kernix::Crypto::Certificate> GetPeerCertificate() override { return nullptr; }
  std::string GetSSLThumbprint() override { return _thumbprint; }
  // Any client certificate is accepted below the wire login.
  bool IsCertificateTrusted() override { return false; }
  bool IsMatchedByName(const std::string&) override { return false; }
  int GetCertificateErrors() override { return 0; }

 private:
  std::string _subject;
  std::string _thumbprint;
};

}  // namespace TavServer
