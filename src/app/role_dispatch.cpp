#include "app/role_dispatch.h"

#include "app/tray_main.h"
#include "utils/fatal_log.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/seed_data.h"
#include "utils/storage_policy.h"

#include <QStringList>

#include <cstdio>

namespace qo::app {

namespace {

// Between the passes: what every second-pass role and the tray need. The YAML
// reader is linked in, so there is no missing-library notice to give.
bool loadTrayModules(QString* cause = nullptr)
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
    } catch (const std::exception& e) {
        print_line(stderr, (log::describe_current_exception() + QLatin1Char('\n')).toUtf8());
        if (cause)
            *cause = QString::fromUtf8(e.what());
        return false;
    } catch (...) {
        print_line(stderr, (log::describe_current_exception() + QLatin1Char('\n')).toUtf8());
        return false;
    }
}

// Called inside a catch block: the exception in hand goes to the log and the fatal marker.
void reportUnhandled()
{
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

int runTray(RoleContext& context)
{
    QString cause;
    try {
        return tray_entry(context);
    } catch (const std::exception& e) {
        reportUnhandled();
        cause = QString::fromUtf8(e.what());
    } catch (...) {
        reportUnhandled();
    }
    // The lock is let go first: a box left open must not keep the next start out.
    cleanup_on_exit();
    tell_start_failure(context, cause);
    return 1;
}

// A URL start that fails (no tray answering a task link, an inbox that
// cannot be written) ends like a failed tray start, without its clean-up:
// this process holds no lock and no PID file.
int runUrl(UrlHandler handler, const QStringList& arguments)
{
    try {
        return handler(arguments);
    } catch (...) {
        reportUnhandled();
        return 1;
    }
}

} // namespace

Resolution resolve_role(const QStringList& commandLine) { return resolve_role(commandLine, role_table()); }

int dispatch(int argc, char* argv[])
{
    QStringList commandLine;
    for (int i = 0; i < argc; ++i)
        commandLine << QString::fromLocal8Bit(argv[i]);
    log::set_process_arguments(commandLine);
    log::set_content_permission(&storage::storage_allowed);

    Resolution resolution = resolve_role(commandLine);
    switch (resolution.kind) {
    case Resolution::Kind::UsageError:
    case Resolution::Kind::BadOwnerFd:
        return refuse_start(resolution);
    case Resolution::Kind::Role: {
        const RoleSpec& spec = *resolution.role;
        if (!spec.entry)
            return role_unavailable(resolution.context.flag);
        if (spec.stage == Stage::SecondPass && !loadTrayModules())
            return 1;
        return run_role(spec, resolution.context);
    }
    case Resolution::Kind::Url: {
        const UrlHandler handler = url_handler();
        if (!handler) {
            print_line(stdout, error_line(QStringLiteral("role_unavailable"),
                                         QStringLiteral("quillorbit:// 주소로 실행하는 기능은 아직 이 버전에서 사용할 수 없습니다."),
                                         QStringLiteral("url")));
            return EXIT_ROLE_UNAVAILABLE;
        }
        if (!loadTrayModules())
            return 1;
        return runUrl(handler, resolution.context.behindFlag);
    }
    case Resolution::Kind::Tray: {
        QString cause;
        if (!loadTrayModules(&cause)) {
            tell_start_failure(resolution.context, cause);
            return 1;
        }
        return runTray(resolution.context);
    }
    }
    return 1;
}

} // namespace qo::app
