/*
 * Supplies the starting settings of a TLS server and renders a certificate digest as hexadecimal
 * text. The two functions share no state, and the digest is formatted only once its text is known
 * to fit.
 */
#include "platform/kernix/Zetls.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

void Zetls_DefaultServerParam(Zetls_ServerParam* out)
{
   out->protocols = "tls1.2,tls1.3";
   out->cipherList = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                     "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
   out->curvesList = "X25519:prime256v1:secp384r1";
   out->tls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
   out->options = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
   out->configurable = true;
}

int Zetls_CertThumbprintByName(X509* cert, const char* digestName, char* buf, size_t bufLen)
{
   if (bufLen > 0)
      buf[0] = '\0';
   if (!cert || !buf || bufLen == 0)
      return -1;
   const EVP_MD* md = EVP_get_digestbyname(digestName && *digestName ? digestName : "sha1");
   if (!md)
      return -1;
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   if (X509_digest(cert, md, digest, &n) != 1)
      return -1;
   // A SHA-1 digest of 20 bytes needs 60: 20 pairs, 19 colons and the zero.
   if (static_cast<size_t>(n) * 3 > bufLen)
      return -1; // "XX:" per byte, the last ':' becomes the zero
   // Size 4 holds "XX:" and a zero that the next round overwrites. The last pair has no colon, so
   // its zero lands at 3n - 1.
   for (unsigned i = 0; i < n; ++i)
      std::snprintf(buf + 3 * i, 4, i + 1 < n ? "%02X:" : "%02X", digest[i]);
   return 0;
}
