/* SPDX-License-Identifier: MIT
 * The "libcrypto.so" that Debian's CivetWeb loads at run time (see ssl_shim.c): nothing of its own,
 * every function from the real libcrypto it links. */
#include <openssl/crypto.h>

unsigned long ordela_crypto_shim_version(void)
{
    return OpenSSL_version_num();
}
