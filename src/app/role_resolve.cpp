// Deciding a command line's role and running a role's entry: shared by the
// executable's own entry and the desktop library's dispatch.

#include "app/role_dispatch.h"

#include "platform/platform.h"
#include "platform/process_control.h"
#include "utils/json.h"
#include "utils/logging.h"

#include <QStringList>

#include <cmath>
#include <cstdio>
#include <optional>

namespace qo::app {

namespace {

const QString kOwnerFd = QStringLiteral("--owner-fd");
const QString kUrlPrefix = QStringLiteral("quillorbit://");

bool isUrl(const QString& argument) { return argument.startsWith(kUrlPrefix, Qt::CaseInsensitive); }

// `args` comes without the program path. A flag tested as OnlyArgument stops matching once
// anything follows it, and the search then goes on through the table.
bool matches(const RoleSpec& spec, const QStringList& args)
{
    const QString flag = QString::fromLatin1(spec.flag);
    switch (spec.test) {
    case ArgTest::OnlyArgument: return args.size() == 1 && args.first() == flag;
    case ArgTest::First: return !args.isEmpty() && args.first() == flag;
    case ArgTest::Anywhere: return args.contains(flag);
    }
    return false;
}

// Returns an empty string for an accepted value, else the message to show. It only checks:
// parseOptions stores the text as it was typed.
QString checkValue(const OptionSpec& option, const QString& value)
{
    const QString name = QString::fromLatin1(option.name);
    bool ok = false;
    switch (option.type) {
    case ValueType::Text: return {};
    case ValueType::Integer:
        // Only `ok` matters here. A number beyond 64 bits fails as well and gets the same message
        // as text.
        value.toLongLong(&ok);
        return ok ? QString() : QStringLiteral("%1 옵션의 값은 정수여야 합니다: %2").arg(name, value);
    case ValueType::NonNegativeInteger:
        // The conversion stands on the left because it sets `ok` for the right side. "abc" yields
        // 0 and is stopped by `ok`; "-1" converts but fails the comparison.
        return value.toLongLong(&ok) >= 0 && ok
                   ? QString()
                   : QStringLiteral("%1 옵션의 값은 0 이상의 정수여야 합니다: %2").arg(name, value);
    case ValueType::Decimal: {
        const double number = value.toDouble(&ok);
        return ok && std::isfinite(number) ? QString()
                                           : QStringLiteral("%1 옵션의 값은 숫자여야 합니다: %2").arg(name, value);
    }
    case ValueType::Choice:
        // The match is exact, including case. The three texts are filled in by one arg call, so a
        // "%1" typed inside the value is not replaced in turn.
        return option.choices.contains(value)
                   ? QString()
                   : QStringLiteral("%1 옵션의 값은 %2 중 하나여야 합니다: %3")
                         .arg(name, option.choices.join(QStringLiteral(", ")), value);
    }
    return {};
}

// Parses the role's own arguments; returns the Korean reason of the first problem.
QString parseOptions(const RoleSpec& spec, const QStringList& tokens, RoleOptions& out)
{
    // The step depends on the form: a switch or "--name=value" uses one token, "--name value" uses
    // two.
    for (int i = 0; i < tokens.size();) {
        const QString token = tokens.at(i);
        if (!token.startsWith(QLatin1String("--")) || token == QLatin1String("--"))
            return QStringLiteral("예상하지 못한 인수입니다: %1").arg(token);
        QString name = token;
        std::optional<QString> inlineValue;
        // The first '=' splits the token, so "--name=a=b" gives the value "a=b". "--name=" gives
        // an empty value, which still counts as given.
        if (const int eq = token.indexOf(QLatin1Char('=')); eq > 0) {
            name = token.left(eq);
            inlineValue = token.mid(eq + 1);
        }
        const OptionSpec* option = nullptr;
        for (const OptionSpec& candidate : spec.options) {
            if (name == QLatin1String(candidate.name))
                option = &candidate;
        }
        if (!option)
            return QStringLiteral("알 수 없는 옵션입니다: %1").arg(name);
        if (option->kind == OptionKind::Flag) {
            // Even "--switch=" is refused, because the empty inline value is present.
            if (inlineValue)
                return QStringLiteral("%1 옵션에는 값을 줄 수 없습니다.").arg(name);
            out.add(name, QString());
            ++i;
            continue;
        }
        QString value;
        if (inlineValue) {
            value = *inlineValue;
            ++i;
        } else {
            // A token starting with "--" is taken as the next option, so such a value must be
            // written as "--name=--value". A single dash passes, which lets "-5" be a value.
            if (i + 1 >= tokens.size() || tokens.at(i + 1).startsWith(QLatin1String("--")))
                return QStringLiteral("%1 옵션에 값이 필요합니다.").arg(name);
            value = tokens.at(i + 1);
            i += 2;
        }
        if (const QString problem = checkValue(*option, value); !problem.isEmpty())
            return problem;
        out.add(name, value);
    }
    // Checked after all tokens, so a mistake in what was typed is reported before an option that
    // was left out.
    for (const OptionSpec& option : spec.options) {
        if (option.required && !out.has(QString::fromLatin1(option.name)))
            return QStringLiteral("%1 옵션이 필요합니다.").arg(QString::fromLatin1(option.name));
    }
    return {};
}

// The number behind --owner-fd (either form), or -1 when it is missing or not
// a non-negative integer; `present` tells whether the option stands at all.
int ownerFdArgument(const QStringList& args, bool& present)
{
    present = false;
    // The first --owner-fd decides; later ones are not looked at.
    for (int i = 0; i < args.size(); ++i) {
        const QString& argument = args.at(i);
        QString value;
        if (argument == kOwnerFd) {
            present = true;
            if (i + 1 >= args.size())
                return -1;
            value = args.at(i + 1);
        } else if (argument.startsWith(kOwnerFd + QLatin1Char('='))) {
            present = true;
            value = argument.mid(kOwnerFd.size() + 1);
        } else {
            continue;
        }
        bool ok = false;
        // An empty text ("--owner-fd=") or a number beyond int leaves `ok` false and so ends as
        // -1.
        const int fd = value.toInt(&ok);
        return ok && fd >= 0 ? fd : -1;
    }
    return -1;
}

// "usage: quillorbit <flag> --required VALUE [--optional VALUE] [--switch]".
QByteArray usageText(const RoleSpec& spec, const QString& problem)
{
    QString line = QStringLiteral("usage: quillorbit ") + QString::fromLatin1(spec.flag);
    for (const OptionSpec& option : spec.options) {
        const QString name = QString::fromLatin1(option.name);
        QString part = name;
        if (option.kind != OptionKind::Flag) {
            // A choice shows its values, as {a,b}; other options show their own name, so
            // "--owner-fd" becomes OWNER_FD.
            const QString metavar =
                option.type == ValueType::Choice
                    ? QLatin1Char('{') + option.choices.join(QLatin1Char(',')) + QLatin1Char('}')
                    : name.mid(2).toUpper().replace(QLatin1Char('-'), QLatin1Char('_'));
            part += QLatin1Char(' ') + metavar;
        }
        line += QLatin1Char(' ') + (option.required ? part : QLatin1Char('[') + part + QLatin1Char(']'));
    }
    line += QStringLiteral("\nquillorbit ") + QString::fromLatin1(spec.flag) + QStringLiteral(": error: ") + problem +
            QLatin1Char('\n');
    return line.toUtf8();
}

} // namespace

void print_line(FILE* stream, const QByteArray& line)
{
    // Written by size, and flushed at once so that a process reading the stream through a pipe
    // does not wait for the buffer.
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
    std::fflush(stream);
}

QByteArray error_line(const QString& errorCode, const QString& message, const QString& role)
{
    Json line = Json::object();
    line["status"] = "error";
    line["error_code"] = errorCode.toStdString();
    line["error"] = message.toStdString();
    if (!role.isEmpty())
        line["role"] = role.toStdString();
    return json::dumpsBytes(line) + '\n';
}

// The result's `role` points into `table`, so the table must outlive the result. Roles are tried
// before URLs, and the tray is left for a command line without arguments.
Resolution resolve_role(const QStringList& commandLine, const std::vector<RoleSpec>& table)
{
    Resolution result;
    // An empty command line gives an empty program and no arguments, and so resolves to the tray.
    const QString program = commandLine.value(0);
    const QStringList args = commandLine.mid(1);

    // A resident window handed an owner pipe must get a live descriptor; this
    // is checked before any window code runs.
    int ownerFd = -1;
    if (platform::current().passesDescriptorNumbers() && !args.isEmpty()) {
        for (const RoleSpec& spec : table) {
            // The flag must stand first here, whatever the role's own test is.
            if (!spec.checksOwnerFd || args.first() != QLatin1String(spec.flag))
                continue;
            bool present = false;
            ownerFd = ownerFdArgument(args, present);
            // A missing option is no error here: `ownerFd` stays -1 and goes into the context as
            // such. A bad descriptor is refused before the role's other options are parsed.
            if (present && (ownerFd < 0 || !platform::processControl().isOpenDescriptor(ownerFd))) {
                result.kind = Resolution::Kind::BadOwnerFd;
                result.message = QStringLiteral("Invalid renal viewer owner descriptor");
                return result;
            }
        }
    }

    // The first match in table order wins, so the order of the table matters when two tests accept
    // the same arguments.
    for (const RoleSpec& spec : table) {
        if (!matches(spec, args))
            continue;
        const QString flag = QString::fromLatin1(spec.flag);
        QStringList behind = args;
        // The flag itself must go, or parseOptions would see it as an option. With Anywhere, its
        // first occurrence is cut out and the rest keeps its order: "a --x b" becomes "a b".
        if (spec.test == ArgTest::Anywhere)
            behind.removeAt(behind.indexOf(flag));
        else
            behind.removeFirst();
        // Set before the options are parsed, so that a usage error still carries its role and
        // refuse_start can name it and print its usage.
        result.role = &spec;
        result.context.flag = flag;
        result.context.program = program;
        result.context.behindFlag = behind;
        // Shaped like a command line, program first, but without the role flag.
        result.context.arguments = QStringList{program} + behind;
        result.context.ownerFd = ownerFd;
        const QString problem = parseOptions(spec, behind, result.context.options);
        if (!problem.isEmpty()) {
            result.kind = Resolution::Kind::UsageError;
            result.errorCode = QStringLiteral("invalid_arguments");
            result.message = problem;
            return result;
        }
        result.kind = Resolution::Kind::Role;
        return result;
    }

    result.context.program = program;
    result.context.arguments = commandLine;
    result.context.behindFlag = args;
    // A URL may stand at any position; the other arguments stay in `behindFlag` for the handler.
    for (const QString& argument : args) {
        if (isUrl(argument)) {
            result.kind = Resolution::Kind::Url;
            return result;
        }
    }
    if (!args.isEmpty()) {
        // The tray takes no arguments: a mistyped or misplaced role flag must
        // not start a tray in its place.
        QString offending = args.first();
        // An internal flag is named in preference to the first argument: "foo --internal-x"
        // reports "--internal-x". `role` stays null here, so no usage text follows.
        for (const QString& argument : args) {
            if (argument.startsWith(QLatin1String("--internal-"))) {
                offending = argument;
                break;
            }
        }
        result.kind = Resolution::Kind::UsageError;
        result.errorCode = QStringLiteral("unknown_argument");
        result.message = QStringLiteral("알 수 없는 실행 인수입니다: %1").arg(offending);
        return result;
    }
    result.kind = Resolution::Kind::Tray;
    return result;
}

int refuse_start(const Resolution& resolution)
{
    // This refusal is plain text on stderr, without the JSON line on standard output.
    if (resolution.kind == Resolution::Kind::BadOwnerFd) {
        print_line(stderr, resolution.message.toUtf8() + '\n');
        return EXIT_BAD_OWNER_FD;
    }
    print_line(stdout, error_line(resolution.errorCode, resolution.message,
                                 resolution.role ? QString::fromLatin1(resolution.role->flag) : QString()));
    // Someone running a role by hand (an installer step, first-run
    // setup) reads the usage on the error stream.
    if (resolution.role)
        print_line(stderr, usageText(*resolution.role, resolution.message));
    return EXIT_USAGE;
}

int role_unavailable(const QString& flag)
{
    print_line(stdout, error_line(QStringLiteral("role_unavailable"),
                                 QStringLiteral("이 실행 모드는 아직 이 버전에서 사용할 수 없습니다: %1").arg(flag), flag));
    return EXIT_ROLE_UNAVAILABLE;
}

// `spec.entry` must be set; the callers test it first. `exitZero` hides the status of an entry
// that returns, while an exception still ends with 1.
int run_role(const RoleSpec& spec, RoleContext& context)
{
    try {
        const int status = spec.entry(context);
        return spec.exitZero ? 0 : status;
    } catch (...) {
        // Must be called inside the catch block, where the exception is still current.
        const QString traceback = log::describe_current_exception();
        // stderr comes first because a role can fail before the logger is ready.
        print_line(stderr, (QString::fromLatin1(spec.flag) + QStringLiteral(": ") + traceback + QLatin1Char('\n')).toUtf8());
        if (log::logger_ready())
            QO_LOG_EXCEPTION(QStringLiteral("Unhandled exception in ") + QString::fromLatin1(spec.flag), traceback);
        return 1;
    }
}


} // namespace qo::app
