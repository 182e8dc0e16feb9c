// SPDX-License-Identifier: MIT
#include "web/WebLists.h"

#include "list/ListFormat.h"
#include "list/ListReader.h"
#include "run/ExtractionRun.h"
#include "web/WebSessions.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Refusal messages go out as {"message": text}; an unusable file's message is this text, a
// newline, then the particular reason.
const QString kUnusableList = u"選択したファイルは企業情報リストファイルとして使用できません。"_s;
const QString kHeaderOnly = u"ヘッダー行だけのリストのため、取得開始できません。"_s;
constexpr int kColumnLines = 10; // lines split for the column count, as the window splits them

// Gives the reader's detected encoding to the upload answer; an enum value outside these four
// cases gives an empty string.
QString EncodingName(ListEncoding encoding)
{
    switch (encoding) {
    case ListEncoding::Cp932:
        return u"cp932"_s;
    case ListEncoding::Utf8:
        return u"utf-8"_s;
    case ListEncoding::Utf16LE:
        return u"utf-16le"_s;
    case ListEncoding::Utf16BE:
        return u"utf-16be"_s;
    }
    return QString();
}

QJsonObject Message(const QString& text)
{
    return QJsonObject{{u"message"_s, text}};
}

// Accepts 1 to 40 ASCII letters, digits, '-' or '_'. An id from a request therefore holds no '/'
// or '.' and names exactly one folder directly under lists/. It also never matches a ".new-"
// folder of an upload still being built.
bool SafeId(const QString& id)
{
    return !id.isEmpty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'-' || c == u'_';
    });
}

// A column index, or -1 when the role has no column, under the keys company, address and key.
QJsonObject BindingsJson(const ColumnBindings& b)
{
    return QJsonObject{{u"company"_s, b.companyColumn}, {u"address"_s, b.addressColumn}, {u"key"_s, b.keyColumn}};
}

} // namespace

// Any ".new-" folder left here belongs to an upload that was never renamed into a list, so it is
// swept away at start. QDir::Hidden is needed because those names begin with a dot.
WebLists::WebLists(const QString& stateFolder)
    : m_folder(QDir(stateFolder).filePath(u"lists"_s))
{
    QDir(m_folder).mkpath(u"."_s);
    // Uploads a stopped server did not finish.
    for (const QFileInfo& entry : QDir(m_folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (entry.fileName().startsWith(u".new-"_s))
            QDir(entry.filePath()).removeRecursively();
    }
}

WebLists::Upload WebLists::beginUpload() const
{
    // The token is both the upload's working name and, once add() renames the folder, the list id
    // that find() takes.
    Upload upload;
    upload.id = QString::fromLatin1(RandomToken(12));
    const QString building = QDir(m_folder).filePath(u".new-"_s + upload.id);
    QDir().mkpath(building);
    upload.path = QDir(building).filePath(u"list.csv"_s);
    return upload;
}

void WebLists::dropUpload(const Upload& upload) const
{
    // Removes the upload's whole ".new-" folder, meta file included. It is only useful before
    // add() renames that folder into place.
    QDir(QFileInfo(upload.path).absolutePath()).removeRecursively();
}

// Every refusal removes the upload before answering, so a 400 keeps nothing.
WebListAnswer WebLists::add(const QString& owner, const QString& name, const Upload& upload)
{
    const auto refuse = [&](const QString& text) {
        dropUpload(upload);
        return WebListAnswer{400, Message(text)};
    };
    QFile file(upload.path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(u"選択したファイルを開けませんでした。"_s);
    if (file.size() == 0)
        return refuse(kUnusableList + u'\n' + u"ファイルが空です。"_s);
    // Only the first 4096 bytes are judged here; a non-empty reason refuses the file before the
    // line reader runs.
    if (const QString reason = UnusableListReason(file.read(4096)); !reason.isEmpty())
        return refuse(kUnusableList + u'\n' + reason);
    file.close();

    // The same line reader as a run: the preview splits a line into the fields the run will see.
    ListLineReader reader;
    if (!reader.open(upload.path))
        return refuse(u"選択したファイルを開けませんでした。"_s);
    QStringList first;
    qint64 lines = 0;
    // Counts every line but keeps only the first kColumnLines lines, which serve as both the
    // column count and the preview. A truncated line refuses the whole file.
    for (QString line; reader.nextLine(line);) {
        if (reader.lastLineTruncated())
            return refuse(OverlongListLineText(reader.lineCount()));
        if (first.size() < kColumnLines)
            first.append(line);
        ++lines;
    }
    if (reader.hasError())
        return refuse(u"選択したファイルを開けませんでした。"_s);
    // The column count is the most fields in any of those first lines. For example, lines of 3, 5
    // and 4 fields give 5 columns. All-empty lines give 0, which is refused.
    qsizetype widest = 0;
    for (const QString& line : std::as_const(first))
        widest = std::max(widest, SplitListLine(line).size());
    if (widest == 0)
        return refuse(kUnusableList + u'\n' + u"最初の10行に項目がありません。"_s);

    // Made under a name no reader takes, then renamed: a list is there whole or not at all.
    const QString id = upload.id;
    const QDir lists(m_folder);
    const QString building = QFileInfo(upload.path).absolutePath();
    const QJsonObject meta{{u"owner"_s, owner},
                           {u"name"_s, name},
                           {u"lines"_s, qint64(lines)},
                           {u"uploaded"_s, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
    // QSaveFile writes list.json under a temporary name and commits it whole. Only then is the
    // folder renamed, so find() never sees a list without its meta.
    QSaveFile metaFile(QDir(building).filePath(u"list.json"_s));
    const bool written
        = metaFile.open(QIODevice::WriteOnly) && metaFile.write(QJsonDocument(meta).toJson()) > 0 && metaFile.commit();
    // A failed write or rename removes the upload and answers 500, not 400, because the file
    // itself was accepted.
    if (!written || !QDir().rename(building, lists.filePath(id))) {
        dropUpload(upload);
        return {500, Message(u"リストをサーバーに保存できませんでした。"_s)};
    }

    // Lists that were never started do not pile up: the owner's oldest go.
    QList<std::pair<QDateTime, QString>> waiting;
    for (const QFileInfo& entry : lists.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QDir(entry.filePath()).filePath(u"list.json"_s));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QJsonObject other = QJsonDocument::fromJson(f.read(64 * 1024)).object();
        if (other.value(u"owner"_s).toString() == owner)
            waiting.append(
                {QDateTime::fromString(other.value(u"uploaded"_s).toString(), Qt::ISODate), entry.fileName()});
    }
    // Pairs sort by upload time, oldest first, with the folder name breaking ties. ISO times carry
    // whole seconds, so two uploads in the same second tie.
    std::sort(waiting.begin(), waiting.end());
    // Keeps the newest kMaxWaitingLists of the owner's lists. With 12 lists, i runs over 0 and 1
    // and the two oldest go. The list just added is never removed, even when a tie or an
    // unreadable time sorts it among the oldest.
    for (qsizetype i = 0; i + kMaxWaitingLists < waiting.size(); ++i) {
        if (waiting.at(i).second != id)
            QDir(lists.filePath(waiting.at(i).second)).removeRecursively();
    }

    QJsonArray preview;
    // The preview is the first kWebPreviewLines (8) of the ten kept lines, each split into cells
    // the way a run splits them.
    for (const QString& line : first.mid(0, kWebPreviewLines)) {
        QJsonArray cells;
        for (const QString& cell : SplitListLine(line))
            cells.append(cell);
        preview.append(cells);
    }
    return {201,
            QJsonObject{{u"id"_s, id},
                        {u"name"_s, name},
                        {u"encoding"_s, EncodingName(reader.encoding())},
                        {u"columns"_s, int(widest)},
                        {u"preview"_s, preview},
                        {u"lines"_s, qint64(lines)}}};
}

std::optional<WebList> WebLists::find(const QString& owner, const QString& id) const
{
    // An id that fails the check is answered like a missing list, so a bad id and someone else's
    // list look the same.
    if (!SafeId(id))
        return std::nullopt;
    const QString folder = QDir(m_folder).filePath(id);
    QFile file(QDir(folder).filePath(u"list.json"_s));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonObject meta = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    if (meta.value(u"owner"_s).toString() != owner)
        return std::nullopt;
    WebList list;
    list.id = id;
    list.folder = folder;
    list.name = meta.value(u"name"_s).toString();
    // dataRows is left at 0 here; only the line count from list.json is filled in.
    list.lines = meta.value(u"lines"_s).toInt();
    return list;
}

QString WebLists::startRefusal(const WebList& list, const ColumnBindings& bindings, bool header) const
{
    // Reads up to kAddressSampleLines lines: enough for the binding checks, not the whole file.
    const ListPreview preview = ReadListPreview(QDir(list.folder).filePath(u"list.csv"_s), kAddressSampleLines);
    if (!preview.ok)
        return u"企業情報リストファイルを読み込めませんでした。"_s;
    // The window's hint for a list of its header alone, before the bindings are looked at.
    if (header && preview.lines.size() == 1)
        return kHeaderOnly;
    if (const std::optional<BindingRefusal> refusal = CheckBindingsForStart(bindings, preview.lines, header))
        return refusal->text;
    return QString();
}

// bindings arrives by value: the clicked role is applied to this copy, and the answer carries the
// result back to the client.
WebListAnswer WebLists::bind(const WebList& list, ColumnBindings bindings, const QString& role, int column,
                             bool header) const
{
    // Counts columns over the same first kColumnLines lines as add(), so the bounds here match the
    // count the upload reported.
    const int columns = [&] {
        const ListPreview preview = ReadListPreview(QDir(list.folder).filePath(u"list.csv"_s), kColumnLines);
        qsizetype widest = 0;
        for (const QString& line : preview.lines)
            widest = std::max(widest, SplitListLine(line).size());
        return int(widest);
    }();
    // Each bound column must be -1 (unbound) or below the column count. With 5 columns, {0, -1, 4}
    // passes and an address of 5 answers 400.
    for (const int bound : {bindings.companyColumn, bindings.addressColumn, bindings.keyColumn}) {
        if (bound < -1 || bound >= columns)
            return {400, Message(u"列の番号が正しくありません。"_s)};
    }
    QJsonObject answer;
    if (!role.isEmpty()) {
        // "none" maps to BindingRole::None on purpose; any other unknown role falls through to
        // None as well and is refused just below.
        const BindingRole chosen = role == u"company" ? BindingRole::Company
            : role == u"address"                      ? BindingRole::Address
            : role == u"key"                          ? BindingRole::Key
                                                      : BindingRole::None;
        if (role != u"none" && chosen == BindingRole::None)
            return {400, Message(u"役割は company、address、key、none のいずれかです。"_s)};
        // A column outside the list does not fail the request: the answer stays 200 with a
        // message, and the bindings stay as they came.
        if (column < 0 || column >= columns)
            answer.insert(u"message"_s, u"その列はリストにありません。"_s);
        else
            bindings = BindColumn(bindings, chosen, column);
    }
    // Readiness is judged after the click is applied, so the answer tells whether the start button
    // may now be pressed.
    const QString why = startRefusal(list, bindings, header);
    answer.insert(u"bindings"_s, BindingsJson(bindings));
    answer.insert(u"ready"_s, why.isEmpty());
    if (!why.isEmpty())
        answer.insert(u"why"_s, why);
    return {200, answer};
}

} // namespace ordela
