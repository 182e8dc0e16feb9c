// SPDX-License-Identifier: MIT
// The user's settings: vesk.ini beside the executable, section "Config".
#pragma once

#include <QString>

#include <optional>

namespace ordela {

/// What the window reads back at start-up. "ChkCount" and "Count" are written but never read.
struct StoredSettings
{
    bool setHeader = true; // "SetHeader": the header option
    int debugMode = 0;     // "dbg": 1 switches the debug outputs on
    QString listFolder;    // "ListFolder": where the open dialog was used last; empty: never
    QString resultFolder;  // "ResultFolder": where the save dialog was used last; empty: never
};

/// What the window writes when it closes.
struct SettingsToSave
{
    bool setHeader = true;
    bool chkCount = false;
    QString count;        // written as given; the caller trims it
    QString listFolder;   // written only when not empty
    QString resultFolder; // written only when not empty
};

struct SettingsSaveResult
{
    bool written = false; // false also when the folder does not exist (nothing is attempted then)
    QString errorString;  // set when a write failed; the keys written before it stay written
    bool ok() const { return errorString.isEmpty(); }
};

/// "vesk.ini" in `folder`.
QString SettingsFilePath(const QString& folder);

/// nullopt when no file exists at `path`: every setting keeps its current value then.
/// A value that is missing or not an integer takes the key's default.
std::optional<StoredSettings> ReadSettingsFile(const QString& path);

/// Writes "SetHeader", "ChkCount" and "Count" in that order, then "ListFolder" and "ResultFolder"
/// when they are known, each straight to the file; the file is
/// created when missing and every other line of it stays as it was. Nothing is written when the
/// folder of `path` does not exist.
SettingsSaveResult WriteSettingsFile(const QString& path, const SettingsToSave& settings);

} // namespace ordela
