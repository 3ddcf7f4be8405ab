/*
 * Formats a TCP endpoint as text and reads a digest from the certificate a TLS peer presented. The
 * digest lookup goes back to the held connection on each call and keeps nothing between calls, so
 * that connection must still exist whenever a thumbprint is asked for. The remaining certificate
 * and binding operations end in one shared helper that throws, so their callers get an exception
 * instead of a made-up default.
 */
#include "server/core/SimpleTCPBindingInfo.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/kernix/Exception.h"
#include "platform/kernix/Format.h"
#include "platform/kernix/Logger.h"
#include "platform/kernix/Zetls.h"
#include "shared/TavLogger.h"

namespace TavServer {

namespace {
// Being noreturn lets the non-void methods below consist of this call alone, without a return
// statement. The text names the operation: GetParent throws with "Function GetParent".
[[noreturn]] void NotImplemented(const char* function)
{
   throw Kernix::NotImplementedException(std::string("Function ") + function);
}
} // namespace

std::string SimpleTCPBindingInfo::ToString() const { return Kernix::ASPrint("<TCP '%1 : %2'>", _address, _port); }

std::string SimpleCertificate::GetThumbprintByName(const std::string& selector)
{
   // The get1 form takes a reference of its own on the certificate, so each path with a non-null
   // cert must release it with X509_free.
   X509* cert = SSL_get1_peer_certificate(_connection);
   if (!cert) {
      Kernix::Service::Log(TavLogger::AsioLog(), Kernix::Service::Logger::LEVEL_ERROR, "Cannot get peer certificate");
      return "";
   }
   char text[192];
   int rc = Zetls_CertThumbprintByName(cert, selector.c_str(), text, sizeof(text));
   X509_free(cert);
   // The digest was written to the local buffer, so it outlives the certificate released above. A
   // non-zero rc also yields "", but without the log line that a missing certificate produces.
   return rc == 0 ? std::string(text) : std::string();
}

Kernix::Ref<Kernix::Crypto::Certificate> SimpleCertificate::GetParent() { NotImplemented("GetParent"); }
std::vector<uint8_t> SimpleCertificate::GetBlob() { NotImplemented("GetBlob"); }
void SimpleCertificate::GetBlob(std::vector<uint8_t>&) { NotImplemented("GetBlob"); }
std::string SimpleCertificate::GetSSLThumbprint() { NotImplemented("GetSSLThumbprint"); }
int64_t SimpleCertificate::GetNotBefore() { NotImplemented("GetNotBefore"); }
int64_t SimpleCertificate::GetNotAfter() { NotImplemented("GetNotAfter"); }
std::string SimpleCertificate::GetPublicKey() { NotImplemented("GetPublicKey"); }
bool SimpleCertificate::Equals(Kernix::Crypto::Certificate*) { NotImplemented("Equals"); }
std::string SimpleCertificate::GetSubjectDN() { NotImplemented("GetSubjectDN"); }
std::string SimpleCertificate::GetIssuerDN() { NotImplemented("GetIssuerDN"); }
std::string SimpleCertificate::GetContentPEM() { NotImplemented("GetContentPEM"); }
bool SimpleCertificate::CheckHostname(const std::string&) { NotImplemented("CheckHostname"); }
bool SimpleCertificate::CheckIpAddress(const std::string&) { NotImplemented("CheckIpAddress"); }

std::string SimpleSSLBindingInfo::GetSubjectName() { NotImplemented("GetSubjectName"); }
std::string SimpleSSLBindingInfo::GetSSLThumbprint() { NotImplemented("GetSSLThumbprint"); }
bool SimpleSSLBindingInfo::IsCertificateTrusted() { NotImplemented("IsCertificateTrusted"); }
bool SimpleSSLBindingInfo::IsMatchedByName(const std::string&) { NotImplemented("IsMatchedByName"); }
int SimpleSSLBindingInfo::GetCertificateErrors() { NotImplemented("GetCertificateErrors"); }

} // namespace TavServer
