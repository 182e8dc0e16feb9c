// SPDX-License-Identifier: MIT
// The bulk SHA-256 against the published test vectors and against Qt's own implementation, fed in
// pieces that cut its 64-byte blocks anywhere, and over a file larger than the read block.
#include "batch/Sha256.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ordela;

namespace {

TEST(Sha256, publishedVectors)
{
    const struct
    {
        QByteArray input;
        const char* hex;
    } cases[] = {
        // FIPS 180-2, appendix B, and the empty message.
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {QByteArray(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sha256::hexOf(c.input), QByteArray(c.hex)) << c.input.left(20).constData();
}

TEST(Sha256, piecesGiveTheDigestOfTheWhole)
{
    QByteArray data(300000, Qt::Uninitialized);
    QRandomGenerator random(23);
    for (char& c : data)
        c = char(random.bounded(256));
    const QByteArray expected = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    for (const qsizetype piece : {qsizetype(1), qsizetype(63), qsizetype(65), qsizetype(4099), data.size()}) {
        Sha256 hash;
        for (qsizetype at = 0; at < data.size(); at += piece)
            hash.addData(QByteArrayView(data).sliced(at, std::min(piece, data.size() - at)));
        EXPECT_EQ(hash.hexResult(), expected) << "pieces of " << piece;
        EXPECT_TRUE(hash.hexResult().isEmpty()) << "a spent hash gave a second result";
    }
}

TEST(Sha256, fileLargerThanOneReadAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("list.csv"));
    QByteArray bytes;
    while (bytes.size() < (3 << 20) + 17)
        bytes += "1001,株式会社さくら精機,東京都千代田区神田小川町1-2-3\r\n";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();

    const FileSha256 hashed = HashFile(path);
    EXPECT_EQ(hashed.hex, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(hashed.bytes, bytes.size());
    EXPECT_TRUE(hashed.errorString.isEmpty());

    for (const QString& unreadable : {dir.filePath(QStringLiteral("missing.csv")), dir.path()}) {
        const FileSha256 failed = HashFile(unreadable);
        EXPECT_TRUE(failed.hex.isEmpty()) << unreadable.toStdString();
        EXPECT_TRUE(failed.errorString.startsWith(unreadable)) << failed.errorString.toStdString();
    }
}

} // namespace
