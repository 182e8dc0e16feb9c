// SPDX-License-Identifier: MIT
// SHA-256 of bulk data (list files, shard results of a gigabyte and more) through OpenSSL's libcrypto.
// Its EVP digests use the processor's SHA instructions where there are any, several times the speed
// of a portable implementation: at a gigabyte the hash, not the disk, set the time of a merge.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct evp_md_ctx_st;

namespace ordela {

class Sha256 final
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(QByteArrayView data);
    /// 64 lower-case hexadecimal digits; empty when libcrypto failed on the way (it allocates only
    /// when the context is made). Ends the computation: a second call is empty.
    QByteArray hexResult();

    /// The digest of `data` alone, as hexResult() gives it.
    static QByteArray hexOf(QByteArrayView data);

private:
    evp_md_ctx_st* m_context;
    bool m_ok;
};

struct FileSha256
{
    QByteArray hex; // empty when the file could not be read; see errorString
    qint64 bytes = 0;
    QString errorString; // names the file
};

/// The whole file read in large blocks, as it is on the disk now.
FileSha256 HashFile(const QString& path);

} // namespace ordela
