// SPDX-License-Identifier: MIT
#include "run/ResumeOffer.h"

#include "list/ListReader.h"
#include "run/ResultWriter.h"
#include "run/RowQuery.h"

#include <QFile>
#include <QFileInfo>

namespace ordela {

int ContinuableResultRows(const QString& resultPath, const QString& listPath, const ColumnBindings& columns,
                          bool headerOption)
{
    if (!QFileInfo(resultPath).isFile())
        return 0;
    const bool withKey = columns.keyColumn >= 0;
    const QByteArray header = FormatResultLine(ResultHeaderFields(withKey));
    const ResultFileScan scan = ScanResultFile(resultPath, header);
    if (!scan.ok || scan.startAfresh || scan.completeLines == 0)
        return 0;

    ListReadResult list = ReadListFile(listPath);
    if (!list.ok)
        return 0;
    if (headerOption && !list.lines.isEmpty())
        list.lines.removeFirst();
    if (scan.completeLines >= list.lines.size())
        return 0; // finished: there is nothing to go on with

    QFile file(resultPath);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(header.size()))
        return 0;
    // Each kept line begins with the fields the run copies from its list row, encoded as the run
    // writes them: a file of another list, another order or other bindings differs in one of them.
    for (int row = 0; row < scan.completeLines; ++row) {
        const QByteArray line = file.readLine(); // up to and with the LF of its CR LF
        const RowValues values = CleanRow(list.lines.at(row), columns);
        QStringList fields;
        if (withKey)
            fields.append(values.currentKey);
        fields << values.currentCompany << values.currentAddress;
        QByteArray expected = FormatResultLine(fields);
        expected.chop(2);     // CR LF
        expected.append(','); // the telephone field follows
        if (!line.startsWith(expected))
            return 0;
    }
    return scan.completeLines;
}

} // namespace ordela
