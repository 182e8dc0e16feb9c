// SPDX-License-Identifier: MIT
#include "cli/CommandOptions.h"

namespace ordela {

using namespace Qt::StringLiterals;

// Builds one parser option per table row, in table order. A row with a valueName gives an option
// that takes a value; a row without one gives a flag, because the value name is then an empty
// QString.
QList<QCommandLineOption> CommandLineOptions(std::span<const CommandOption> options)
{
    QList<QCommandLineOption> parserOptions;
    for (const CommandOption& option : options) {
        QStringList names{QString::fromUtf8(option.name)};
        // The short name goes first, so a row "help" with short name "h" gives the names "h" and
        // "help".
        if (option.shortName)
            names.prepend(QString::fromUtf8(option.shortName));
        parserOptions << QCommandLineOption(names, QString::fromUtf8(option.help),
                                            option.valueName ? QString::fromUtf8(option.valueName) : QString());
    }
    return parserOptions;
}

QString OptionText(const CommandOption& option)
{
    QString text = u"--"_s + QString::fromUtf8(option.name);
    if (option.valueName)
        text += u' ' + QString::fromUtf8(option.valueName);
    return text;
}

QStringList WrapWords(const QStringList& words, qsizetype width, const QString& indent, const QString& first)
{
    QStringList lines;
    QString line = first;
    // `empty` tracks whether the current line holds a word yet, apart from its prefix, so no space
    // is put between `first` or `indent` and the first word.
    bool empty = true;
    for (const QString& word : words) {
        // A line breaks only when it already holds a word, so a word wider than `width` gets a
        // line of its own and is not cut. The width counts the prefix too.
        if (!empty && line.size() + 1 + word.size() > width) {
            lines << line;
            line = indent;
            empty = true;
        }
        if (!empty)
            line += u' ';
        line += word;
        empty = false;
    }
    // The last line is always kept, so empty `words` still give one line: `first` alone.
    lines << line;
    return lines;
}

void AppendOptionHelp(QStringList& lines, const CommandOption& option)
{
    // A head shorter than 15 shares its line with the help and is padded to column 15, so "
    // --help" (8) gets 7 blanks. A longer head, such as "  -o, --output FILE" (19), gets a line of
    // its own, and the help starts below it at column 15.
    constexpr qsizetype kColumn = 15; // where the help text starts
    const QString indent(kColumn, u' ');
    QString head = u"  "_s + OptionText(option);
    if (option.shortName)
        head = u"  -"_s + QString::fromUtf8(option.shortName) + u", "_s + OptionText(option);
    // SkipEmptyParts keeps doubled blanks in the help from making empty words.
    const QStringList words = QString::fromUtf8(option.help).split(u' ', Qt::SkipEmptyParts);
    if (head.size() < kColumn) {
        lines << WrapWords(words, 100, indent, head.leftJustified(kColumn));
    } else {
        lines << head;
        lines << WrapWords(words, 100, indent, indent);
    }
}

} // namespace ordela
