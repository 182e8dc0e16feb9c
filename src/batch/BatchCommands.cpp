// SPDX-License-Identifier: MIT
#include "batch/BatchCommands.h"

#include <QStringList>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

using C = ValueCompletion;

// Groups of options that exclude each other.
enum : int { kForceOrResume = 1, kProxyOrFile, kOutputFormat };

// Shared by all three command tables. It is marked alone, so SynopsisWords leaves it out of every
// synopsis, and BatchUsage lists it only under the run.
const CommandOption kHelp{"help", nullptr, "print this usage and exit", C::Nothing, false, 0, true, "h"};

// The run's options in the order the synopsis and the usage show them. company, address and output
// are required and appear without brackets; options sharing kForceOrResume or kProxyOrFile are
// written as one bracketed choice.
const CommandOption kRunOptions[] = {
    {"company", "N", "the list's column with the company's name (from 0, as the title cells 【000】 count)",
     C::ColumnNumber, true},
    {"address", "N", "the list's column with the company's address", C::ColumnNumber, true},
    {"key", "N", "a column with a key number, written as the first field of every result line", C::ColumnNumber},
    {"no-header", nullptr, "the list's first line is a company, not a header"},
    {"output", "OUT.csv", "the result file; \".csv\" is added to a name that does not end in it", C::CsvFile, true},
    {"deploy", "FILE",
     "deployment settings (default: deploy.ini beside the program; installed: ~/.config/ordela/deploy.ini, else "
     "/etc/ordela/deploy.ini)",
     C::IniFile},
    {"debug", nullptr, "piece logs beside the program (installed: in ~/.config/ordela) and the extra result field"},
    {"force", nullptr, "replace an existing OUT.csv", C::Nothing, false, kForceOrResume},
    {"resume", nullptr, "go on with the OUT.csv of an interrupted run", C::Nothing, false, kForceOrResume},
    {"shard", "K/N", "only share K of N (K from 0) of the list's rows; OUT.csv.shard.json says which"},
    {"give-up-after", "DURATION",
     "how long one row may wait while the map site or the directory service does not answer (seconds, or 90s, "
     "15m, 2h; default 1h); then exit code 3"},
    {"proxy", "URL",
     "every page of the map site goes through this proxy: http://host:port or socks5://host:port (instead of "
     "Proxy in deploy.ini); a proxy with a password goes in a --proxy-file or in deploy.ini, where ps does not "
     "show it",
     C::Nothing, false, kProxyOrFile},
    {"proxy-file", "FILE",
     "one proxy URL a line (\"#\" comments); shard K uses line K (wrapping); with more lines than shards, a shard "
     "the map site blocks moves on to line K+N, K+2N, ...",
     C::AnyFile, false, kProxyOrFile},
    {"browser-profile", "FOLDER",
     "the browser's cookies and storage (default ~/.local/share/ordela/browser); give every shard on one machine "
     "a folder of its own",
     C::Folder},
    kHelp,
    {"version", nullptr, "print the version and exit", C::Nothing, false, 0, true},
};

const CommandOption kMergeOptions[] = {
    {"force", nullptr, "replace an existing OUT.csv"},
    kHelp,
};

// json, prometheus and watch share one group, so the synopsis reads "[--json | --prometheus |
// --watch SECONDS] OUT.csv...|FOLDER", with help left out as alone.
const CommandOption kStatusOptions[] = {
    {"json", nullptr, "the same as JSON, for scripts", C::Nothing, false, kOutputFormat},
    {"prometheus", nullptr, "in the Prometheus text format, for node_exporter's textfile collector", C::Nothing, false,
     kOutputFormat},
    {"watch", "SECONDS", "show it again every SECONDS (redrawn in place on a terminal)", C::Nothing, false,
     kOutputFormat},
    kHelp,
};

// The empty name makes CommandKey answer "run", makes the synopsis program plain "ordela-batch",
// and gives the run no summary paragraph. operandsFirst puts LIST.csv before its options.
const BatchCommand kRun{"", "LIST.csv", true, C::CsvFile, "", kRunOptions};
const BatchCommand kMerge{"merge",
                          "OUT.csv SHARD.csv...",
                          false,
                          C::CsvFile,
                          "joins the complete shard files of one list into the file one whole run writes",
                          kMergeOptions};
const BatchCommand kStatus{"status",
                           "OUT.csv...|FOLDER",
                           false,
                           C::CsvFile,
                           "one line per run or shard from OUT.csv.state.json, a total per run; it only reads",
                           kStatusOptions};
// This order is the order of the usage and the completion script; the first command's synopsis
// gets the "usage: " prefix.
const BatchCommand* const kCommands[] = {&kRun, &kMerge, &kStatus};

// The synopsis as its pieces: operands, "--a N", "[--b]", "[--c | --d FILE]".
QStringList SynopsisWords(const BatchCommand& command)
{
    QStringList words;
    // For the run this yields "LIST.csv", then its options, then no trailing operands; merge and
    // status put their operands last instead.
    if (command.operandsFirst)
        words << QString::fromUtf8(command.operands);
    for (qsizetype i = 0; i < qsizetype(command.options.size()); ++i) {
        const CommandOption& option = command.options[size_t(i)];
        // Alone options (help, version) never appear in a synopsis.
        if (option.alone)
            continue;
        if (option.choiceGroup > 0) {
            bool firstOfGroup = true;
            // A group is written once, at its first member: every earlier option is checked for
            // the same group. A later member finds the first one and is skipped, because its text
            // was already included.
            for (qsizetype j = 0; j < i; ++j)
                firstOfGroup = firstOfGroup && command.options[size_t(j)].choiceGroup != option.choiceGroup;
            if (!firstOfGroup)
                continue;
            QStringList choices;
            // Collects every member of the group in table order, e.g. "[--force | --resume]" for
            // kForceOrResume.
            for (const CommandOption& other : command.options) {
                if (other.choiceGroup == option.choiceGroup)
                    choices << OptionText(other);
            }
            words << u'[' + choices.join(u" | "_s) + u']';
        } else {
            words << (option.required ? OptionText(option) : u'[' + OptionText(option) + u']');
        }
    }
    if (!command.operandsFirst)
        words << QString::fromUtf8(command.operands);
    return words;
}

// Joins "--name" for each option the predicate accepts. The only caller accepts all of them, so
// the completion word lists include --help and --version.
QString Words(const BatchCommand& command, bool (*take)(const CommandOption&))
{
    QStringList words;
    for (const CommandOption& option : command.options) {
        if (take(option))
            words << u"--"_s + QString::fromUtf8(option.name);
    }
    return words.join(u' ');
}

QString CompletionFor(ValueCompletion completion)
{
    // Gives the bash action for a value; Nothing gives an empty action, and the script then only
    // returns, so no completion is offered.
    switch (completion) {
    case ValueCompletion::Nothing:
        return QString();
    case ValueCompletion::ColumnNumber:
        // Names the function the generated script defines, which counts the list's header columns.
        return u"_ordela_batch_columns"_s;
    case ValueCompletion::CsvFile:
        return u"_filedir '@(csv|CSV)'"_s;
    case ValueCompletion::IniFile:
        return u"_filedir ini"_s;
    case ValueCompletion::AnyFile:
        return u"_filedir"_s;
    case ValueCompletion::Folder:
        return u"_filedir -d"_s;
    }
    // Reached only for a value outside the enumerators.
    return QString();
}

QString CommandKey(const BatchCommand& command)
{
    // "run" is the key in the script's case labels, matching the script's default of command=run
    // when the first word is no subcommand.
    return *command.name ? QString::fromUtf8(command.name) : u"run"_s;
}

} // namespace

const BatchCommand& RunCommand()
{
    return kRun;
}

const BatchCommand& MergeCommand()
{
    return kMerge;
}

const BatchCommand& StatusCommand()
{
    return kStatus;
}

std::span<const BatchCommand* const> BatchCommands()
{
    return kCommands;
}

QList<QCommandLineOption> CommandLineOptions(const BatchCommand& command)
{
    return CommandLineOptions(command.options);
}

QString CommandSynopsis(const BatchCommand& command, qsizetype width)
{
    // The indent is one space wider than the program name, e.g. 19 spaces for "ordela-batch
    // merge". BatchUsage relies on continuation lines starting with a space.
    const QString program = *command.name ? u"ordela-batch "_s + QString::fromUtf8(command.name) : u"ordela-batch"_s;
    const QString indent(program.size() + 1, u' ');
    return WrapWords(SynopsisWords(command), width, indent, program + u' ').join(u'\n');
}

QString BatchUsage()
{
    QStringList lines;
    for (const BatchCommand* command : BatchCommands()) {
        // "usage: " and the seven spaces are both seven columns wide, so every synopsis starts in
        // the same column.
        const QString prefix = lines.isEmpty() ? u"usage: "_s : u"       "_s;
        // The synopsis is wrapped at 93 so that, with the seven-column prefix, lines stay within
        // 100 columns. A continuation line gets seven spaces instead of the prefix.
        for (const QString& line : CommandSynopsis(*command, 100 - 7).split(u'\n'))
            lines << (line.startsWith(u' ') ? u"       "_s : prefix) + line;
    }
    // --version is alone and so absent from every synopsis; this line lists it by hand.
    lines << u"       ordela-batch --version"_s;
    for (const BatchCommand* command : BatchCommands()) {
        // The run has no name and so no summary paragraph; its options follow the synopses
        // directly.
        if (*command->name) {
            lines << QString();
            lines << WrapWords(QString::fromUtf8(command->summary).split(u' '), 100, u"  "_s,
                               u"ordela-batch "_s + QString::fromUtf8(command->name) + u": "_s);
        }
        for (const CommandOption& option : command->options) {
            // Alone options are listed only under the run, so --help is described once, not again
            // under merge and status.
            if (!option.alone || command == &RunCommand())
                AppendOptionHelp(lines, option);
        }
    }
    lines << QString();
    lines << u"Exit codes: 0 finished, 1 failure during the run, 2 bad arguments or refused start,"_s
          << u"            3 interrupted: the sites did not answer (run the same command with --resume later),"_s
          << u"            130 cancelled; status: 2 when a given file or folder is missing or unreadable."_s;
    return lines.join(u'\n') + u'\n';
}

QString BatchBashCompletion()
{
    // A value's completion after its option, by command: "run:--output) _filedir ...".
    QStringList valueCases;
    QStringList optionWords;
    QStringList operandCases;
    for (const BatchCommand* command : BatchCommands()) {
        const QString key = CommandKey(*command);
        for (const CommandOption& option : command->options) {
            // An option without a value name takes no value and needs no case for what follows it.
            if (!option.valueName)
                continue;
            const QString action = CompletionFor(option.completion);
            // With an empty action the case body is only "return", e.g. for --shard; otherwise the
            // action comes first and return follows on the next line.
            valueCases << QStringLiteral("        %1:--%2)\n            %3%4return\n            ;;")
                              .arg(key, QString::fromUtf8(option.name), action,
                                   action.isEmpty() ? u""_s : u"\n            "_s);
        }
        optionWords << QStringLiteral("            %1) COMPREPLY=($(compgen -W '%2' -- \"$cur\")) ;;")
                           .arg(key, Words(*command, [](const CommandOption&) { return true; }));
        operandCases << QStringLiteral("        %1) %2 ;;").arg(key, CompletionFor(command->operandCompletion));
    }
    // Only named commands are listed: they form the case pattern that detects a subcommand in the
    // first word, and they are the candidates offered there.
    QStringList subcommands;
    for (const BatchCommand* command : BatchCommands()) {
        if (*command->name)
            subcommands << QString::fromUtf8(command->name);
    }
    // The multi-argument arg() fills %1 to %5 in one pass, so a "%" inside the inserted text is
    // not read as a placeholder again.
    return QStringLiteral(R"bash(# SPDX-License-Identifier: MIT
# bash completion for ordela-batch(1), made from the program's own table of options when it is built.

# The column numbers of the list's first line, counted from 0 (a quoted comma counts too).
_ordela_batch_columns()
{
    local list i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == *.[cC][sS][vV] && -f ${words[i]} ]]; then
            list=${words[i]}
            break
        fi
    done
    if [[ -n $list ]]; then
        local fields
        fields=$(head -n1 -- "$list" | tr -cd ',' | wc -c)
        COMPREPLY=($(compgen -W "$(seq 0 "$fields")" -- "$cur"))
    fi
}

_ordela_batch()
{
    local cur prev words cword
    _init_completion || return

    local command=run
    case ${words[1]} in
        %1) ((cword > 1)) && command=${words[1]} ;;
    esac

    case $command:$prev in
%2
    esac

    if [[ $cur == -* ]]; then
        case $command in
%3
        esac
        return
    fi
    if [[ $command == run ]] && ((cword == 1)); then
        COMPREPLY=($(compgen -W '%4' -- "$cur"))
    fi
    case $command in
%5
    esac
} &&
    complete -F _ordela_batch ordela-batch
)bash")
        .arg(subcommands.join(u" | "_s), valueCases.join(u'\n'), optionWords.join(u'\n'), subcommands.join(u' '),
             operandCases.join(u'\n'));
}

} // namespace ordela
