// SPDX-License-Identifier: MIT
#include "settings/ProfileIni.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ordela;

namespace {

class ProfileIniTest : public ::testing::Test
{
protected:
    QString write(const QByteArray& content)
    {
        const QString path = m_dir.filePath(QStringLiteral("vesk.ini"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    QTemporaryDir m_dir;
};

TEST(ProfileIniParse, IntegerRule)
{
    const struct
    {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"-3", -3},
        {"0x1", 1},
        {"0X1f", 31},
        {"0x", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {"0xZZ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ProfileIni::parseInteger(QString::fromLatin1(c.text)), c.value);
    }
}

TEST_F(ProfileIniTest, ReadsCaseInsensitiveNamesTrimmedAndUnquotedValues)
{
    const QString path
        = write("; comment\r\n[other]\r\nSetHeader=5\r\n[ config ]\r\n  setheader =  0 \r\ndbg=\"0x1\"\r\n");
    const ProfileIni ini(path);
    EXPECT_EQ(ini.readString(QStringLiteral("Config"), QStringLiteral("SetHeader")), QStringLiteral("0"));
    EXPECT_EQ(ini.readInteger(QStringLiteral("Config"), QStringLiteral("dbg"), 0), 1);
    EXPECT_EQ(ini.readInteger(QStringLiteral("Config"), QStringLiteral("missing"), 42), 42);
    EXPECT_EQ(ini.readString(QStringLiteral("Nowhere"), QStringLiteral("SetHeader")), std::nullopt);
}

TEST_F(ProfileIniTest, MissingFileReadsNothingAndWriteCreatesIt)
{
    const QString path = m_dir.filePath(QStringLiteral("new.ini"));
    ProfileIni ini(path);
    EXPECT_EQ(ini.readInteger(QStringLiteral("Config"), QStringLiteral("SetHeader"), 1), 1);
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("SetHeader"), QStringLiteral("1")));
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("ChkCount"), QStringLiteral("0")));
    EXPECT_EQ(read(path), QByteArray("[Config]\r\nSetHeader=1\r\nChkCount=0\r\n"));
}

TEST_F(ProfileIniTest, WriteKeepsEveryOtherLineByteForByte)
{
    // A Shift-JIS comment, another section after ours, a key we never write and LF line ends.
    const QByteArray before = "; \x83\x65\x83\x58\x83\x67\n[Config]\nSetHeader=0\ndbg=1\n\n[Other]\nCount=9\n";
    const QString path = write(before);
    ProfileIni ini(path);
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("SetHeader"), QStringLiteral("1")));
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("Count"), QStringLiteral("0")));
    EXPECT_EQ(read(path),
              QByteArray("; \x83\x65\x83\x58\x83\x67\n[Config]\nSetHeader=1\ndbg=1\nCount=0\n\n[Other]\nCount=9\n"));
}

// A file edited by hand may hold the section twice; the Windows profile functions stop at the
// first one for reading and for writing, and so must we.
TEST_F(ProfileIniTest, DuplicateSectionOnlyTheFirstIsReadAndWritten)
{
    const QByteArray before = "[Config]\r\nSetHeader=0\r\nSetHeader=5\r\n[Other]\r\nx=1\r\n"
                              "[CONFIG]\r\nSetHeader=1\r\ndbg=1\r\n";
    const QString path = write(before);
    ProfileIni ini(path);
    EXPECT_EQ(ini.readString(QStringLiteral("Config"), QStringLiteral("SetHeader")), QStringLiteral("0"));
    EXPECT_EQ(ini.readString(QStringLiteral("Config"), QStringLiteral("dbg")), std::nullopt);
    EXPECT_EQ(ini.readInteger(QStringLiteral("Config"), QStringLiteral("dbg"), 0), 0);

    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("dbg"), QStringLiteral("0")));
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("SetHeader"), QStringLiteral("1")));
    EXPECT_EQ(read(path),
              QByteArray("[Config]\r\nSetHeader=1\r\nSetHeader=5\r\ndbg=0\r\n[Other]\r\nx=1\r\n"
                         "[CONFIG]\r\nSetHeader=1\r\ndbg=1\r\n"));
    EXPECT_EQ(ini.readString(QStringLiteral("Config"), QStringLiteral("dbg")), QStringLiteral("0"));
}

TEST_F(ProfileIniTest, SectionOnLastLineWithoutLineEnd)
{
    const QString path = write("[Config]");
    ProfileIni ini(path);
    ASSERT_TRUE(ini.writeString(QStringLiteral("Config"), QStringLiteral("SetHeader"), QStringLiteral("1")));
    EXPECT_EQ(read(path), QByteArray("[Config]\r\nSetHeader=1\r\n"));
    EXPECT_EQ(ini.readString(QStringLiteral("Config"), QStringLiteral("SetHeader")), QStringLiteral("1"));
}

TEST_F(ProfileIniTest, WriteIntoMissingFolderFailsWithMessage)
{
    ProfileIni ini(m_dir.filePath(QStringLiteral("no/such/folder/vesk.ini")));
    EXPECT_FALSE(ini.writeString(QStringLiteral("Config"), QStringLiteral("SetHeader"), QStringLiteral("1")));
    EXPECT_FALSE(ini.lastError().isEmpty());
}

} // namespace
