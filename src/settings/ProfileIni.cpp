// SPDX-License-Identifier: MIT
#include "settings/ProfileIni.h"

#include <QFile>
#include <QSaveFile>

namespace ordela {
namespace {

// The file is handled as Latin-1 so that every byte survives a rewrite unchanged, whatever
// code page the other lines were written in; the keys and values this program writes are ASCII.
struct Line
{
    qsizetype begin = 0; // offset of the line's first character
    qsizetype end = 0;   // offset just behind its last character, before the line end
    qsizetype next = 0;  // offset of the next line
};

QList<Line> splitLines(const QString& text)
{
    QList<Line> lines;
    qsizetype pos = 0;
    const qsizetype size = text.size();
    while (pos < size) {
        Line line;
        line.begin = pos;
        qsizetype i = pos;
        while (i < size && text[i] != u'\n' && text[i] != u'\r')
            ++i;
        line.end = i;
        if (i < size && text[i] == u'\r')
            ++i;
        if (i < size && text[i] == u'\n')
            ++i;
        line.next = i;
        lines.append(line);
        pos = i;
    }
    return lines;
}

std::optional<QString> sectionName(QStringView line)
{
    const QStringView t = line.trimmed();
    if (t.size() < 2 || !t.startsWith(u'['))
        return std::nullopt;
    const qsizetype close = t.indexOf(u']');
    if (close < 0)
        return std::nullopt;
    return t.mid(1, close - 1).trimmed().toString();
}

// Key and value of a "key=value" line, nullopt for comments and other lines.
std::optional<std::pair<QStringView, QStringView>> keyValue(QStringView line)
{
    const QStringView t = line.trimmed();
    if (t.isEmpty() || t.startsWith(u';'))
        return std::nullopt;
    const qsizetype eq = t.indexOf(u'=');
    if (eq <= 0)
        return std::nullopt;
    return std::pair{t.left(eq).trimmed(), t.mid(eq + 1).trimmed()};
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::optional<QString> readAll(const QString& path, QString* error = nullptr)
{
    QFile file(path);
    if (!file.exists())
        return QString();
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return QString::fromLatin1(file.readAll());
}

} // namespace

ProfileIni::ProfileIni(QString path)
    : m_path(std::move(path))
{}

std::optional<QString> ProfileIni::readString(const QString& section, const QString& key) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString text = QString::fromLatin1(file.readAll());
    bool inSection = false;
    for (const Line& line : splitLines(text)) {
        const QStringView view = QStringView(text).mid(line.begin, line.end - line.begin);
        if (const auto name = sectionName(view)) {
            // Only the first section of a name counts: a later one of the same name is never
            // read, as writeString never writes into it.
            if (inSection)
                break;
            inSection = sameName(*name, section);
            continue;
        }
        if (!inSection)
            continue;
        const auto kv = keyValue(view);
        if (!kv || !sameName(kv->first, key))
            continue;
        QStringView value = kv->second;
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value.toString();
    }
    return std::nullopt;
}

bool ProfileIni::hasSection(const QString& section) const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromLatin1(file.readAll());
    for (const Line& line : splitLines(text)) {
        const auto name = sectionName(QStringView(text).mid(line.begin, line.end - line.begin));
        if (name && sameName(*name, section))
            return true;
    }
    return false;
}

std::optional<int> ProfileIni::parseInteger(const QString& text)
{
    bool ok = false;
    int value = 0;
    if (text.size() > 2 && (text.startsWith(u"0x") || text.startsWith(u"0X")))
        value = QStringView(text).mid(2).toInt(&ok, 16);
    else
        value = text.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

int ProfileIni::readInteger(const QString& section, const QString& key, int defaultValue) const
{
    const auto text = readString(section, key);
    if (!text)
        return defaultValue;
    return parseInteger(*text).value_or(defaultValue);
}

bool ProfileIni::writeString(const QString& section, const QString& key, const QString& value)
{
    m_lastError.clear();
    const auto existing = readAll(m_path, &m_lastError);
    if (!existing) {
        m_lastError = QStringLiteral("%1: %2").arg(m_path, m_lastError);
        return false;
    }
    QString text = *existing;
    const QString newLine = key + u'=' + value;
    const QList<Line> lines = splitLines(text);

    // Where the key line is, or where the section's last non-blank line ends.
    qsizetype replaceBegin = -1, replaceEnd = -1, sectionTail = -1;
    bool inSection = false;
    for (const Line& line : lines) {
        const QStringView view = QStringView(text).mid(line.begin, line.end - line.begin);
        if (const auto name = sectionName(view)) {
            if (inSection)
                break;
            inSection = sameName(*name, section);
            if (inSection)
                sectionTail = line.next;
            continue;
        }
        if (!inSection)
            continue;
        if (!view.trimmed().isEmpty())
            sectionTail = line.next;
        const auto kv = keyValue(view);
        if (kv && sameName(kv->first, key)) {
            replaceBegin = line.begin;
            replaceEnd = line.end;
            break;
        }
    }

    // Windows writes CR LF; a file that already uses bare LF keeps its own style.
    const bool crlf = text.contains(u"\r\n") || !text.contains(u'\n');
    const QString eol = crlf ? QStringLiteral("\r\n") : QStringLiteral("\n");
    if (replaceBegin >= 0) {
        text.replace(replaceBegin, replaceEnd - replaceBegin, newLine);
    } else if (sectionTail >= 0) {
        QString insert = newLine + eol;
        // A section header or key on the file's last line without a line end gets one first.
        if (sectionTail > 0 && text[sectionTail - 1] != u'\n' && text[sectionTail - 1] != u'\r')
            insert.prepend(eol);
        text.insert(sectionTail, insert);
    } else {
        if (!text.isEmpty() && !text.endsWith(u'\n') && !text.endsWith(u'\r'))
            text += eol;
        text += u'[' + section + u']' + eol + newLine + eol;
    }

    QSaveFile file(m_path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toLatin1()) < 0 || !file.commit()) {
        m_lastError = QStringLiteral("%1: %2").arg(m_path, file.errorString());
        return false;
    }
    return true;
}

} // namespace ordela
