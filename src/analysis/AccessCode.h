// SPDX-License-Identifier: MIT
#pragma once

#include <QDate>
#include <QString>

namespace ordela {

/// The fallback service's daily access code: MD5 of the six-character salt followed by the
/// date as "yyyyMMdd", written as 32 lower-case hexadecimal digits. The program and the
/// directory service both compute it from the same deployment salt.
QString ComputeDailyAccessCode(const QString& salt, const QDate& date);

} // namespace ordela
