// The host's TLS identity for the data path and for outgoing connections.
//
// The certificate and key are the host's files "<etc>/ssl/kqe.crt" and
// "<etc>/ssl/kqe.key" (under the host layout's configuration folder). The
// TLS context of the data-path listeners is built on first use and cached
// only when both files loaded and belong together: a failed build is
// reported every time and leaves nothing cached, so that a later attempt
// (after the files appear or SIGHUP) can succeed.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "shared/TavError.h"

namespace TavServer::TavSSL {

// Sets up the TLS library. Idempotent.
void Init();
// The files of the host identity.
std::string CertificatePath();
std::string KeyPath();
// Points the identity at other files (tests, or a host that keeps them
// elsewhere); drops the cached context.
void SetIdentityPaths(const std::string& certPath, const std::string& keyPath);

// The server TLS context of the data path; on failure out is left as it was.
TavError GetTlsContext(std::shared_ptr<boost::asio::ssl::context>& out);
// Drops the cached contexts; the next use reloads the files.
void ResetServerContext();

// Compares a PEM certificate with the host's certificate (whitespace at the
// ends of the text is not significant).
TavError CompareHostCertificate(const std::string& pem);
// Whether two PEM texts hold the same certificate (by DER form).
TavError ComparePemCertificate(const std::string& a, const std::string& b);
// Whether the text is a PEM RSA public key.
TavError ParsePemRsaPublicKey(const std::string& pem);
// The text of OpenSSL's last errors of this thread, "; "-joined (empties
// the queue).
std::string LastTlsErrorText();

}  // namespace TavServer::TavSSL
