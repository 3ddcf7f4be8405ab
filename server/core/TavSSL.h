// The host's TLS identity as the server uses it.
//
// Three contexts are built together from the host's certificate and key
// ("<etc>/ssl/kqe.crt" and "<etc>/ssl/kqe.key" under the host layout's
// configuration folder) on first use and cached: the platform's server
// context with client authentication, the platform's general context for
// the server's own outgoing connections, and the asio TLS context of the
// data-path listeners. ResetServerContext drops all three; the next use
// rebuilds them from the files (after SIGHUP, a certificate change or
// leaving maintenance mode). Connections already set up keep the contexts
// they hold.
//
// The asio context starts from the platform's default server parameters;
// when those are marked configurable, the application configuration's node
// "kernix/ssl" overrides them: "protocols" (names separated by commas or
// spaces, any case: ssl3, tls1.0, tls1.1, tls1.2, tls1.3; others ignored),
// "cipherList" (TLS 1.2 and below), "curvesList" and "sslOptions" (an
// OpenSSL options word, decimal or 0x-hexadecimal, replacing the one made
// from "protocols"). The TLS 1.3 suites are always the platform's.
//
// Failures (a missing file, files the TLS library refuses, a key that does
// not belong to the certificate) are returned every time and cache nothing,
// so that a later call can succeed once the files are fixed.
//
// Thread safety: every function may be called from any thread; the cache is
// guarded by one lock, and the contexts handed out are shared and immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "platform/kernix/SSL.h"
#include "platform/kernix/Zetls.h"
#include "shared/TavError.h"

namespace Kernix::Service {
class Config;
}

namespace TavServer::TavSSL {

// Sets up the platform TLS library (verification type 0) and the cache.
// Called once at start-up; later calls do nothing. The other functions call
// it themselves when needed.
void Init();

// The files of the host identity.
std::string CertificatePath();
std::string KeyPath();
// Points the identity at other files (tests, or a host that keeps them
// elsewhere); drops the cached contexts.
void SetIdentityPaths(const std::string& certPath, const std::string& keyPath);

// The platform server context; builds the three contexts when none is
// cached. On failure out is left as it was.
TavError GetServerContext(Kernix::Ref<Kernix::SSL::Context>& out);
// The platform general context (outgoing connections), built with the
// server context.
TavError GetGeneralContext(Kernix::Ref<Kernix::SSL::Context>& out);
// The asio TLS context of the data-path listeners.
TavError GetTlsContext(std::shared_ptr<boost::asio::ssl::context>& out);
// Drops the cached contexts; the next use reloads the files.
void ResetServerContext();

// The parameters the asio context is built with: the platform's defaults,
// overridden by settings (a "kernix/ssl" node; null: none) when the
// defaults are configurable. options carries the protocol-disabling bits.
Zetls_ServerParam EffectiveServerParam(const Zetls_ServerParam& defaults, const Kernix::Service::Config* settings);

// Compares a PEM certificate with the certificate of the data-path context.
TavError CompareHostCertificate(const std::string& pem);
// Compares a PEM certificate with cert ("The certificates don't match.").
TavError ComparePemCertificate(const std::string& pem, X509* cert);
// Validates (does not return) a PEM RSA public key.
TavError ParsePemRsaPublicKey(const std::string& pem);
// The text of the TLS library's oldest queued error of this thread (at most
// 256 characters); empties the queue.
std::string LastTlsErrorText();

} // namespace TavServer::TavSSL
