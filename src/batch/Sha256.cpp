// SPDX-License-Identifier: MIT
#include "batch/Sha256.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>

namespace ordela {

Sha256::Sha256()
    : m_context(EVP_MD_CTX_new())
    , m_ok(m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1)
{}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context);
}

void Sha256::addData(QByteArrayView data)
{
    if (m_ok && !data.isEmpty())
        m_ok = EVP_DigestUpdate(m_context, data.data(), size_t(data.size())) == 1;
}

QByteArray Sha256::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &length) != 1) {
        m_ok = false;
        return QByteArray();
    }
    m_ok = false; // the context is spent
    return QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex();
}

QByteArray Sha256::hexOf(QByteArrayView data)
{
    Sha256 hash;
    hash.addData(data);
    return hash.hexResult();
}

FileSha256 HashFile(const QString& path)
{
    FileSha256 result;
    QFile file(path);
    const auto failed = [&](const QString& why) {
        result.hex.clear();
        result.errorString = QDir::toNativeSeparators(path) + u": " + why;
        return result;
    };
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return failed(file.errorString());
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            return failed(file.errorString());
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        result.bytes += n;
    }
    result.hex = hash.hexResult();
    if (result.hex.isEmpty())
        return failed(QStringLiteral("the SHA-256 could not be computed"));
    return result;
}

} // namespace ordela
