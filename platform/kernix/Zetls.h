// Zetls: the platform's TLS helpers, the defaults a server context starts
// from and certificate thumbprints.
//
// Contract the system relies on:
//  - Zetls_DefaultServerParam fills every field of the parameters; it never
//    fails and may be called from any thread. The parameters are copies:
//    changing them changes no later default.
//  - protocols is a list of protocol names separated by commas or spaces
//    ("tls1.2,tls1.3"); options is an OpenSSL options word (SSL_OP_*) that
//    does not yet carry the protocol-disabling bits (the caller sets those
//    from protocols). configurable says whether the host's settings may
//    override protocols, cipherList, curvesList and options; tls13Suites
//    is never overridden.
//  - Zetls_CertThumbprintByName writes the certificate's digest, selected
//    by name ("sha1", "sha256", ...; "" or null means "sha1"), as upper-case
//    hexadecimal pairs joined by ':' and terminated by a zero byte, into buf
//    of bufLen bytes. It returns 0 on success; -1 (buf set to "") when the
//    certificate is null, the digest unknown or the text does not fit. It
//    takes no reference on the certificate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct x509_st X509;

struct Zetls_ServerParam {
   std::string protocols;
   std::string cipherList;
   std::string curvesList;
   std::string tls13Suites;
   uint64_t options = 0;
   bool configurable = false;
};

void Zetls_DefaultServerParam(Zetls_ServerParam* out);

int Zetls_CertThumbprintByName(X509* cert, const char* digestName, char* buf, size_t bufLen);
