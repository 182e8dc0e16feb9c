// SPDX-License-Identifier: MIT
#include "analysis/AccessCode.h"

#include <QCryptographicHash>

namespace ordela {

QString ComputeDailyAccessCode(const QString& salt, const QDate& date)
{
    // The salt and the date are ASCII by construction; toLatin1 keeps any stray
    // character to one byte, as the service does, so both sides still agree.
    const QByteArray text = salt.toLatin1() + date.toString(u"yyyyMMdd").toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

} // namespace ordela
