#include "app/role_dispatch.h"

#include "app/tray_main.h"
#include "platform/platform.h"
#include "platform/process_control.h"
#include "utils/fatal_log.h"
#include "utils/json.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QStringList>

#include <cmath>
#include <cstdio>

namespace qo::app {

namespace {

const QString kOwnerFd = QStringLiteral("--owner-fd");
const QString kUrlPrefix = QStringLiteral("quillorbit://");

bool isUrl(const QString& argument) { return argument.startsWith(kUrlPrefix, Qt::CaseInsensitive); }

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

QString checkValue(const OptionSpec& option, const QString& value)
{
    const QString name = QString::fromLatin1(option.name);
    bool ok = false;
    switch (option.type) {
    case ValueType::Text: return {};
    case ValueType::Integer:
        value.toLongLong(&ok);
        return ok ? QString() : QStringLiteral("%1 옵션의 값은 정수여야 합니다: %2").arg(name, value);
    case ValueType::NonNegativeInteger:
        return value.toLongLong(&ok) >= 0 && ok
                   ? QString()
                   : QStringLiteral("%1 옵션의 값은 0 이상의 정수여야 합니다: %2").arg(name, value);
    case ValueType::Decimal: {
        const double number = value.toDouble(&ok);
        return ok && std::isfinite(number) ? QString()
                                           : QStringLiteral("%1 옵션의 값은 숫자여야 합니다: %2").arg(name, value);
    }
    case ValueType::Choice:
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
    for (int i = 0; i < tokens.size();) {
        const QString token = tokens.at(i);
        if (!token.startsWith(QLatin1String("--")) || token == QLatin1String("--"))
            return QStringLiteral("예상하지 못한 인수입니다: %1").arg(token);
        QString name = token;
        std::optional<QString> inlineValue;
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
            if (i + 1 >= tokens.size() || tokens.at(i + 1).startsWith(QLatin1String("--")))
                return QStringLiteral("%1 옵션에 값이 필요합니다.").arg(name);
            value = tokens.at(i + 1);
            i += 2;
        }
        if (const QString problem = checkValue(*option, value); !problem.isEmpty())
            return problem;
        out.add(name, value);
    }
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
        const int fd = value.toInt(&ok);
        return ok && fd >= 0 ? fd : -1;
    }
    return -1;
}

void printLine(FILE* stream, const QByteArray& line)
{
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stream);
    std::fflush(stream);
}

// "usage: quillorbit <flag> --required VALUE [--optional VALUE] [--switch]".
QByteArray usageText(const RoleSpec& spec, const QString& problem)
{
    QString line = QStringLiteral("usage: quillorbit ") + QString::fromLatin1(spec.flag);
    for (const OptionSpec& option : spec.options) {
        const QString name = QString::fromLatin1(option.name);
        QString part = name;
        if (option.kind != OptionKind::Flag) {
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

// Between the passes: what every second-pass role and the tray need. The YAML
// reader is linked in, so there is no missing-library notice to give.
bool loadTrayModules()
{
    try {
        paths::seed_packaged_data();
        paths::seed_source_run_defaults();
    } catch (...) {
        // a failed seeding never stops a start
    }
    try {
        log::setup_logger();
        return true;
    } catch (...) {
        printLine(stderr, (log::describe_current_exception() + QLatin1Char('\n')).toUtf8());
        return false;
    }
}

int runRole(const RoleSpec& spec, RoleContext& context)
{
    try {
        const int status = spec.entry(context);
        return spec.exitZero ? 0 : status;
    } catch (...) {
        const QString traceback = log::describe_current_exception();
        printLine(stderr, (QString::fromLatin1(spec.flag) + QStringLiteral(": ") + traceback + QLatin1Char('\n')).toUtf8());
        if (log::logger_ready())
            QO_LOG_EXCEPTION(QStringLiteral("Unhandled exception in ") + QString::fromLatin1(spec.flag), traceback);
        return 1;
    }
}

int runTray(RoleContext& context)
{
    try {
        return tray_entry(context);
    } catch (...) {
        const QString traceback = log::describe_current_exception();
        QString what = traceback;
        try {
            throw;
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        QO_LOG_EXCEPTION(QStringLiteral("Unhandled exception in main: ") + what, traceback);
        fatal::write_fatal_log_marker(QStringLiteral("Unhandled exception in main: ") + log::current_exception_type_name(),
                                      traceback, true);
    }
    cleanup_on_exit();
    return 1;
}

// A URL start that fails (no tray answering a task link, an inbox that
// cannot be written) ends like a failed tray start, without its clean-up:
// this process holds no lock and no PID file.
int runUrl(UrlHandler handler, const QStringList& arguments)
{
    try {
        handler(arguments);
        return 0;
    } catch (...) {
        const QString traceback = log::describe_current_exception();
        QString what = traceback;
        try {
            throw;
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
        QO_LOG_EXCEPTION(QStringLiteral("Unhandled exception in main: ") + what, traceback);
        fatal::write_fatal_log_marker(QStringLiteral("Unhandled exception in main: ") + log::current_exception_type_name(),
                                      traceback, true);
        return 1;
    }
}

} // namespace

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

Resolution resolve_role(const QStringList& commandLine)
{
    Resolution result;
    const QString program = commandLine.value(0);
    const QStringList args = commandLine.mid(1);

    // A resident window handed an owner pipe must get a live descriptor; this
    // is checked before any window code runs.
    int ownerFd = -1;
    if (platform::current().passesDescriptorNumbers() && !args.isEmpty()) {
        for (const RoleSpec& spec : role_table()) {
            if (!spec.checksOwnerFd || args.first() != QLatin1String(spec.flag))
                continue;
            bool present = false;
            ownerFd = ownerFdArgument(args, present);
            if (present && (ownerFd < 0 || !platform::processControl().isOpenDescriptor(ownerFd))) {
                result.kind = Resolution::Kind::BadOwnerFd;
                result.message = QStringLiteral("Invalid renal viewer owner descriptor");
                return result;
            }
        }
    }

    for (const RoleSpec& spec : role_table()) {
        if (!matches(spec, args))
            continue;
        const QString flag = QString::fromLatin1(spec.flag);
        QStringList behind = args;
        if (spec.test == ArgTest::Anywhere)
            behind.removeAt(behind.indexOf(flag));
        else
            behind.removeFirst();
        result.role = &spec;
        result.context.flag = flag;
        result.context.program = program;
        result.context.behindFlag = behind;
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

int dispatch(int argc, char* argv[])
{
    QStringList commandLine;
    for (int i = 0; i < argc; ++i)
        commandLine << QString::fromLocal8Bit(argv[i]);
    log::set_process_arguments(commandLine);

    Resolution resolution = resolve_role(commandLine);
    switch (resolution.kind) {
    case Resolution::Kind::UsageError:
        printLine(stdout, error_line(resolution.errorCode, resolution.message,
                                     resolution.role ? QString::fromLatin1(resolution.role->flag) : QString()));
        // Someone running a role by hand (an installer step, first-run
        // setup) reads the usage on the error stream.
        if (resolution.role)
            printLine(stderr, usageText(*resolution.role, resolution.message));
        return EXIT_USAGE;
    case Resolution::Kind::BadOwnerFd:
        printLine(stderr, resolution.message.toUtf8() + '\n');
        return EXIT_BAD_OWNER_FD;
    case Resolution::Kind::Role: {
        const RoleSpec& spec = *resolution.role;
        if (!spec.entry) {
            printLine(stdout, error_line(QStringLiteral("role_unavailable"),
                                         QStringLiteral("이 실행 모드는 아직 이 버전에서 사용할 수 없습니다: %1")
                                             .arg(resolution.context.flag),
                                         resolution.context.flag));
            return EXIT_ROLE_UNAVAILABLE;
        }
        if (spec.stage == Stage::SecondPass && !loadTrayModules())
            return 1;
        return runRole(spec, resolution.context);
    }
    case Resolution::Kind::Url: {
        const UrlHandler handler = url_handler();
        if (!handler) {
            printLine(stdout, error_line(QStringLiteral("role_unavailable"),
                                         QStringLiteral("quillorbit:// 주소로 실행하는 기능은 아직 이 버전에서 사용할 수 없습니다."),
                                         QStringLiteral("url")));
            return EXIT_ROLE_UNAVAILABLE;
        }
        if (!loadTrayModules())
            return 1;
        return runUrl(handler, resolution.context.behindFlag);
    }
    case Resolution::Kind::Tray:
        if (!loadTrayModules())
            return 1;
        return runTray(resolution.context);
    }
    return 1;
}

} // namespace qo::app
