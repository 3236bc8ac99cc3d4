// The role table. To plug a role in, set its `entry` (and link its library to
// qo_app in src/app/CMakeLists.txt).

#include "app/roles.h"

#include "app/member_window.h"
#include "app/role_dispatch.h"
#include "app/url_handler.h"
#include "app/tray_updates.h"
#include "core/account/auth_lifecycle.h"
#include "core/ai/ai_worker.h"
#include "ui/badge/capture_badge.h"
#include "ui/capture/overlay_cli.h"
#include "ui/history/history_cli.h"
#include "ui/cleanup/data_review_window.h"
#include "ui/picker/picker_cli.h"
#include "ui/main_window/main_window.h"
#include "ui/main_window/specimen_setup_dialog.h"
#include "ui/service_pages/service_overview_window.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>

namespace qo::app {

namespace {

using K = OptionKind;
using T = ValueType;

OptionSpec flag(const char* name) { return {name, K::Flag, T::Text, {}, false}; }
OptionSpec text(const char* name, bool required = false) { return {name, K::Value, T::Text, {}, required}; }
OptionSpec integer(const char* name, bool required = false) { return {name, K::Value, T::Integer, {}, required}; }
OptionSpec descriptor(const char* name) { return {name, K::Value, T::NonNegativeInteger, {}, false}; }
OptionSpec decimal(const char* name) { return {name, K::Value, T::Decimal, {}, false}; }
OptionSpec repeated(const char* name) { return {name, K::RepeatedValue, T::Text, {}, false}; }
OptionSpec choice(const char* name, QStringList choices) { return {name, K::Value, T::Choice, std::move(choices), false}; }

int runDataCleanup(RoleContext& context)
{
    return ui::cleanup::run_data_cleanup(context.argc(), context.argv(),
                                         context.options.value(QStringLiteral("--source-app")));
}
int runCaptureOverlay(RoleContext& context) { return capture::run_overlay_from_cli(context.argc(), context.argv()); }
int runDocumentPicker(RoleContext& context)
{
    // The resident picker needs the tray's resident-window host, not in this build yet.
    const bool resident = context.options.has(QStringLiteral("--resident"));
    if (resident && context.options.value(QStringLiteral("--parent-pid")).toLongLong() > 0 &&
        !context.options.has(QStringLiteral("--result"))) {
        const QByteArray line = error_line(QStringLiteral("role_unavailable"),
                                           QStringLiteral("이 실행 모드는 아직 이 버전에서 사용할 수 없습니다: %1")
                                               .arg(context.flag),
                                           context.flag);
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
        return 1;
    }
    return ui::picker::run_picker_from_cli(context.argc(), context.argv());
}
int runHistoryDialog(RoleContext& context)
{
    ui::history::HistoryRunOptions options;
    options.title = context.options.value(QStringLiteral("--title"));
    options.resident = context.options.has(QStringLiteral("--resident"));
    options.parentPid = context.options.value(QStringLiteral("--parent-pid"), QStringLiteral("0")).toLongLong();
    options.ipcToken = context.options.value(QStringLiteral("--ipc-token"));
    // The resident window needs the tray's resident-window host, not in this build yet.
    if (options.resident && options.parentPid != 0 && !options.ipcToken.isEmpty()) {
        const QByteArray line = error_line(QStringLiteral("role_unavailable"),
                                           QStringLiteral("이 실행 모드는 아직 이 버전에서 사용할 수 없습니다: %1")
                                               .arg(context.flag),
                                           context.flag);
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fflush(stdout);
        return 1;
    }
    return ui::history::run_history_dialog(options, context.argc(), context.argv());
}
int runMultiBadge(RoleContext& context)
{
    ui::badge::BadgeOptions options;
    const RoleOptions& o = context.options;
    options.state = o.value(QStringLiteral("--state"));
    options.count = o.value(QStringLiteral("--count"), QStringLiteral("0")).toInt();
    options.document_name = o.value(QStringLiteral("--document-name"));
    if (o.has(QStringLiteral("--duration")))
        options.duration = o.value(QStringLiteral("--duration")).toDouble();
    options.anchor = o.value(QStringLiteral("--anchor"));
    options.label = o.value(QStringLiteral("--label"));
    options.value = o.value(QStringLiteral("--value"));
    options.bg = o.value(QStringLiteral("--bg"), options.bg);
    return ui::badge::run_capture_badge(options, context.argc(), context.argv());
}
int runMainWindow(RoleContext& context)
{
    ui::main_window::MainWindowOptions options;
    options.parent_pid = context.options.value(QStringLiteral("--parent-pid")).toLongLong();
    options.hidden = context.options.has(QStringLiteral("--hidden"));
    if (context.options.has(QStringLiteral("--sequence")))
        options.sequence = context.options.value(QStringLiteral("--sequence")).toLongLong();
    return ui::main_window::run_main_window(context.argc(), context.argv(), options);
}
int runSpecimenSetup(RoleContext& context)
{
    return ui::main_window::run_specimen_setup_from_cli(context.argc(), context.argv());
}

int runServiceOverview(RoleContext& context)
{
    return ui::service_pages::run_service_overview(context.argc(), context.argv());
}
int runAiWorker(RoleContext& context) { return ai::worker_main(context.arguments); }
// The credential store (D-Bus) and the HTTP session need an application object.
template <typename Body>
int withCoreApplication(RoleContext& context, Body body)
{
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(context.argc(), context.argv());
    return body();
}

int runPrepareAuth(RoleContext& c) { return withCoreApplication(c, [] { return account::auth_lifecycle_main(true); }); }
int runResetAuth(RoleContext& c) { return withCoreApplication(c, [] { return account::auth_lifecycle_main(false); }); }
int runRequestExit(RoleContext& c) { return withCoreApplication(c, [] { return account::request_app_exit(); }); }
int runMemberDialog(RoleContext& c)
{
    if (withCoreApplication(c, [] { return open_account_window() ? 1 : 0; }) == 1)
        return 0;
    fprintf(stderr, "%s\n", MEMBER_WINDOW_FAILED);
    return 1;
}

std::vector<RoleSpec> buildTable()
{
    std::vector<RoleSpec> t;
    // Installer steps: nothing else loaded.
    t.push_back({"--internal-request-exit", ArgTest::OnlyArgument, Stage::FirstPass, {}, runRequestExit});
    t.push_back({"--internal-reset-auth", ArgTest::OnlyArgument, Stage::FirstPass, {}, runResetAuth});
    t.push_back({"--internal-prepare-auth", ArgTest::OnlyArgument, Stage::FirstPass, {}, runPrepareAuth});
    // First pass.
    t.push_back({"--internal-worker",
                 ArgTest::First,
                 Stage::FirstPass,
                 {flag("--memory"), choice("--specimen-stage", {"prepare", "registration", "save"}),
                  integer("--request-timeout"), text("--request-id"), repeated("--image"), flag("--text-only"),
                  text("--prompt"), text("--config"), text("--output"), text("--candidate")},
                 runAiWorker});
    // Exit 1 with the reason on stderr for a prefix that is not this program's, else 0 once its window closed.
    t.push_back({"--internal-data-cleanup", ArgTest::First, Stage::FirstPass, {text("--source-app", true)},
                 runDataCleanup});
    t.push_back({"--internal-main-window", ArgTest::Anywhere, Stage::FirstPass,
                 {integer("--parent-pid", true), flag("--hidden"), integer("--sequence")}, runMainWindow, true});
    t.push_back({"--internal-service-overview", ArgTest::Anywhere, Stage::FirstPass, {}, runServiceOverview, true});
    // Its entry returns 1 after printing "Quillorbit 메인 화면을 열지 못했습니다. 앱을 다시 실행해 주세요."
    // to stderr when the account page could not be opened.
    t.push_back({"--internal-member-dialog", ArgTest::Anywhere, Stage::FirstPass, {}, runMemberDialog});
    // Early runners, in their order. The history window and the dose viewer
    // find a checked --owner-fd in RoleContext::ownerFd.
    t.push_back({"--internal-speech-dialog", ArgTest::First, Stage::EarlyRunner,
                 {flag("--managed"), choice("--command", {"SHOW", "TOGGLE", "SETTINGS"})}, nullptr, true});
    t.push_back({"--internal-history-dialog",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--ipc-token"), descriptor("--owner-fd"),
                  text("--title")},
                 runHistoryDialog,
                 // The window's run ends with 0 itself; a refused start keeps its status.
                 false,
                 true});
    t.push_back({"--internal-help-dialog",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {text("--hotkey", true), text("--multi-hotkey"), text("--history-hotkey"), text("--mode-key", true),
                  text("--mode-name"), text("--app-name"), text("--title")},
                 nullptr,
                 true});
    t.push_back({"--internal-document-picker",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--order-file"), text("--result")},
                 runDocumentPicker});
    t.push_back({"--internal-capture-overlay",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--prewarm"), flag("--memory"), text("--name"), text("--key"), text("--output"),
                  text("--status")},
                 runCaptureOverlay});
    t.push_back({"--internal-multi-badge",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {choice("--state", {"start", "add", "send", "end", "cancel", "document_add", "document_send",
                                     "document_done", "document_retry", "document_cancel"}),
                  integer("--count"), text("--anchor"), text("--document-name"), decimal("--duration"),
                  text("--label"), text("--value"), text("--bg")},
                 runMultiBadge});
    t.push_back({"--internal-renal-dose-viewer",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--ipc-token"), text("--ready-file"),
                  descriptor("--owner-fd"), text("--control-suffix")},
                 nullptr,
                 true,
                 true});
    // Second pass: the tray's libraries and the logger are up.
    t.push_back({"--internal-noncovered-medication-dialog", ArgTest::First, Stage::SecondPass,
                 {flag("--memory"), text("--state"), text("--result"), text("--initial")}, nullptr});
    t.push_back({"--internal-noncovered-medication-verify", ArgTest::First, Stage::SecondPass,
                 {flag("--memory"), text("--input"), text("--output")}, nullptr});
    t.push_back({"--internal-specimen-setup-dialog", ArgTest::First, Stage::SecondPass,
                 {text("--config-path", true), choice("--initial-enabled", {"0", "1"}), text("--initial-dir")},
                 runSpecimenSetup});
    // Started by the tray that installed an update, from the old tree.
    t.push_back({"--internal-update-relaunch", ArgTest::First, Stage::SecondPass,
                 {integer("--wait-pid", true), text("--install-dir", true), text("--backup-dir", true)},
                 run_update_relaunch});
    t.push_back({"--internal-streamdeck-setup", ArgTest::First, Stage::SecondPass,
                 {text("--assets", true), text("--backups", true), text("--result"), text("--install-msi")},
                 nullptr});
    return t;
}

} // namespace

QString RoleOptions::value(const QString& name, const QString& fallback) const
{
    const QStringList list = m_values.value(name);
    return list.isEmpty() ? fallback : list.last();
}

int& RoleContext::argc()
{
    if (!m_storage) {
        m_storage = std::make_shared<std::vector<QByteArray>>();
        m_pointers = std::make_shared<std::vector<char*>>();
        for (const QString& argument : arguments)
            m_storage->push_back(argument.toLocal8Bit());
        for (QByteArray& bytes : *m_storage)
            m_pointers->push_back(bytes.data());
        m_pointers->push_back(nullptr);
        m_argc = static_cast<int>(m_storage->size());
    }
    return m_argc;
}

char** RoleContext::argv()
{
    argc();
    return m_pointers->data();
}

const std::vector<RoleSpec>& role_table()
{
    static const std::vector<RoleSpec> table = buildTable();
    return table;
}

UrlHandler url_handler() { return &handle_protocol_invocation; }

} // namespace qo::app
