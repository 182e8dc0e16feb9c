/* SPDX-License-Identifier: MIT
 * Debian's CivetWeb loads OpenSSL at run time by the names "libssl.so" and "libcrypto.so" (files
 * that only the -dev packages carry) and asks for SSL_get_peer_certificate, which OpenSSL 3 renamed
 * SSL_get1_peer_certificate: its HTTPS crashes on the first connection. ordela-web loads this
 * library first; its name is "libssl.so", so CivetWeb's load finds it, and it gives the old name
 * what OpenSSL 3 calls it. Every other function comes from the real libssl and libcrypto, which it
 * links. */
#include <openssl/ssl.h>

/* OpenSSL 3's header makes the old name a macro for the new one. */
#undef SSL_get_peer_certificate
X509* SSL_get_peer_certificate(const SSL* ssl);

X509* SSL_get_peer_certificate(const SSL* ssl)
{
    /* OpenSSL 1.1's function returned a reference the caller frees, as the new one does. */
    return SSL_get1_peer_certificate(ssl);
}
