// The desktop library's role entries. To plug a role in, add its entry to
// desktopEntry (and link its library to qo_app in src/app/CMakeLists.txt).

#include "app/roles.h"

#include "app/member_window.h"
#include "app/role_dispatch.h"
#include "app/url_handler.h"
#include "app/tray_updates.h"
#include "core/assistant/photo_copies.h"
#include "core/member/auth_lifecycle.h"
#include "core/ai/ai_worker.h"
#include "core/ai/worker_streams.h"
#include "core/medication/medication_children.h"
#include "core/relay/relay_http.h"
#include "core/streamdeck/streamdeck_setup.h"
#include "ui/badge/capture_badge.h"
#include "ui/capture/overlay_cli.h"
#include "ui/history/history_cli.h"
#include "ui/cleanup/data_review_window.h"
#include "ui/dictation/speech_dialog.h"
#include "ui/picker/picker_cli.h"
#include "ui/main_window/main_window.h"
#include "ui/medication/medication_workspace.h"
#include "ui/main_window/specimen_setup_dialog.h"
#include "ui/medication/renal_viewer_cli.h"
#include "ui/service_pages/service_overview_window.h"
#include "ui/prompts/settings_prompt_window.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

namespace qo::app {

namespace {

// argc() and argv() both build the C view of the role's arguments on first use, so it does not
// matter which of the two the compiler evaluates first. The role flag itself is not in that view.
// The row marks --source-app as required, so no fallback is given here.
int runDataCleanup(RoleContext& context)
{
    return ui::cleanup::run_data_cleanup(context.argc(), context.argv(),
                                         context.options.value(QStringLiteral("--source-app")));
}
// Without --command the window gets SHOW; the row admits only SHOW, TOGGLE and SETTINGS. value()
// returns the last value stored, so SHOW followed by TOGGLE means TOGGLE.
int runSpeechDialog(RoleContext& context)
{
    return ui::run_speech_dialog(context.argc(), context.argv(), context.options.has(QStringLiteral("--managed")),
                                 context.options.value(QStringLiteral("--command"), QStringLiteral("SHOW")));
}
int runCaptureOverlay(RoleContext& context) { return capture::run_overlay_from_cli(context.argc(), context.argv()); }
int runDocumentPicker(RoleContext& context)
{
    return ui::picker::run_picker_from_cli(context.argc(), context.argv());
}
int runHistoryDialog(RoleContext& context)
{
    ui::history::HistoryRunOptions options;
    options.title = context.options.value(QStringLiteral("--title"));
    options.resident = context.options.has(QStringLiteral("--resident"));
    // A missing --parent-pid becomes 0 through the fallback, and toLongLong also gives 0 for text
    // it cannot convert.
    options.parentPid = context.options.value(QStringLiteral("--parent-pid"), QStringLiteral("0")).toLongLong();
    options.ipcToken = context.options.value(QStringLiteral("--ipc-token"));
    // Taken from the context, not from the option text: the context holds the descriptor after its
    // check, or -1 when none was given.
    options.ownerFd = context.ownerFd;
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
    // The fallback is the field's own current value, which keeps the default background when --bg
    // is absent.
    options.bg = o.value(QStringLiteral("--bg"), options.bg);
    return ui::badge::run_capture_badge(options, context.argc(), context.argv());
}
// The row for this role sets exitZero, so the status returned here does not reach the process's
// exit status. Both preparations below must come before run_main_window, since its result is
// returned directly and nothing runs after it.
int runMainWindow(RoleContext& context)
{
    ui::main_window::MainWindowOptions options;
    options.parent_pid = context.options.value(QStringLiteral("--parent-pid")).toLongLong();
    options.hidden = context.options.has(QStringLiteral("--hidden"));
    // Without --sequence the field keeps the default from MainWindowOptions instead of the 0 that
    // converting an empty string would give.
    if (context.options.has(QStringLiteral("--sequence")))
        options.sequence = context.options.value(QStringLiteral("--sequence")).toLongLong();
    // It asks the account server at start and then seldom: a CA store parsed
    // whole for that need not stay for the window's life.
    relay::let_go_tls_store_when_idle();
    // The assistant lives in this window: patient photos a crashed run of it left behind go now.
    assistant::remove_leftover_photo_copies();
    return ui::main_window::run_main_window(context.argc(), context.argv(), options);
}
// Only the C view is handed on, not the parsed options, as for the capture overlay and the
// document picker. A new option for one of these roles therefore needs its row in the role table
// and handling behind the called function as well.
int runSpecimenSetup(RoleContext& context)
{
    return ui::main_window::run_specimen_setup_from_cli(context.argc(), context.argv());
}

int runRenalDoseViewer(RoleContext& context)
{
    const RoleOptions& o = context.options;
    ui::medication::RenalViewerOptions options;
    options.resident = o.has(QStringLiteral("--resident"));
    options.parentPid = o.value(QStringLiteral("--parent-pid"), QStringLiteral("0")).toLongLong();
    options.ipcToken = o.value(QStringLiteral("--ipc-token"));
    options.readyFile = o.value(QStringLiteral("--ready-file"));
    // Presence is kept apart from the number: --owner-fd 7 gives true and 7, no option gives false
    // and -1. The row types the option as a non-negative integer, so -1 stays free to mean none.
    options.hasOwnerFd = o.has(QStringLiteral("--owner-fd"));
    options.ownerFd = options.hasOwnerFd ? o.value(QStringLiteral("--owner-fd")).toInt() : -1;
    // value() returns an empty string both for an absent option and for one given empty; this
    // field keeps the two cases apart.
    options.hasControlSuffix = o.has(QStringLiteral("--control-suffix"));
    options.controlSuffix = o.value(QStringLiteral("--control-suffix"));
    return ui::medication::run_renal_viewer_from_cli(options, context.argc(), context.argv());
}

int runSettingsPromptWindow(RoleContext& context)
{
    const RoleOptions& o = context.options;
    // Keeps an option that was not given (nullopt) apart from one given with an empty value (an
    // empty string), which value() alone cannot do. The two keys read without it below are the
    // ones the row marks as required.
    auto optional = [&o](const char* name) -> std::optional<QString> {
        const QString flag = QString::fromLatin1(name);
        return o.has(flag) ? std::optional<QString>(o.value(flag)) : std::nullopt;
    };
    ui::prompts::SettingsPromptWindowOptions options;
    options.hotkey = o.value(QStringLiteral("--hotkey"));
    options.mode_key = o.value(QStringLiteral("--mode-key"));
    options.multi_hotkey = optional("--multi-hotkey");
    options.history_hotkey = optional("--history-hotkey");
    options.mode_name = optional("--mode-name");
    options.app_name = optional("--app-name");
    options.title = optional("--title");
    assistant::remove_leftover_photo_copies(); // this window opens the assistant too
    return ui::prompts::run_settings_prompt_window(context.argc(), context.argv(), options);
}

int runServiceOverview(RoleContext& context)
{
    return ui::service_pages::run_service_overview(context.argc(), context.argv());
}
// Passes the argument list itself and creates no application object here, unlike the roles that go
// through withCoreApplication.
int runAiWorker(RoleContext& context) { return ai::worker_main(context.arguments, &ai::run_worker_request); }
// The credential store (D-Bus) and the HTTP session need an application object.
template <typename Body>
int withCoreApplication(RoleContext& context, Body body)
{
    // Declared before the body runs so that the application object outlives it and is destroyed
    // only after the result is computed. QCoreApplication keeps references to argc and argv; both
    // live in the context, which the caller owns for longer than this call.
    std::unique_ptr<QCoreApplication> app;
    // Qt allows one application object per process, so an existing one is reused and left alone.
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(context.argc(), context.argv());
    return body();
}

// Prepare and reset share one function and differ only in its argument: true here, false for
// reset. Swapping the two would exchange what the installer steps do.
int runPrepareAuth(RoleContext& c) { return withCoreApplication(c, [] { return account::auth_lifecycle_main(true); }); }
int runResetAuth(RoleContext& c) { return withCoreApplication(c, [] { return account::auth_lifecycle_main(false); }); }
int runRequestExit(RoleContext& c) { return withCoreApplication(c, [] { return account::request_app_exit(); }); }
int runMemberDialog(RoleContext& c)
{
    // The 1 is a marker for "opened", not an exit status. An opened window gives 1 and the role
    // returns 0; a failure gives 0, which falls through to the message on stderr and returns 1.
    if (withCoreApplication(c, [] { return open_account_window() ? 1 : 0; }) == 1)
        return 0;
    fprintf(stderr, "%s\n", MEMBER_WINDOW_FAILED);
    return 1;
}

int runMedicationVerify(RoleContext& context)
{
    ai::protocol_streams(); // before anything can print: stdout is the result line's alone
    const RoleOptions& o = context.options;
    // Capturing by reference is fine because withCoreApplication calls the body before it returns,
    // while the context and its options still exist.
    return withCoreApplication(context, [&] {
        return medication::_run_noncovered_medication_verify(o.has(QStringLiteral("--memory")),
                                                             o.value(QStringLiteral("--input")),
                                                             o.value(QStringLiteral("--output")));
    });
}

// Does not use withCoreApplication: the C view goes to run_medication_dialog instead. The four
// options are copied as given, and an absent path arrives as an empty string.
int runMedicationDialog(RoleContext& context)
{
    ai::protocol_streams(); // before anything can print: stdout is the result line's alone
    const RoleOptions& o = context.options;
    ui::medication::DialogOptions options;
    options.memory = o.has(QStringLiteral("--memory"));
    options.statePath = o.value(QStringLiteral("--state"));
    options.initialPath = o.value(QStringLiteral("--initial"));
    options.resultPath = o.value(QStringLiteral("--result"));
    return ui::medication::run_medication_dialog(context.argc(), context.argv(), options);
}

int runStreamDeckSetup(RoleContext& context)
{
    streamdeck::SetupOptions options;
    options.assets = context.options.value(QStringLiteral("--assets"));
    options.backups = context.options.value(QStringLiteral("--backups"));
    options.result = context.options.value(QStringLiteral("--result"));
    options.installMsi = context.options.value(QStringLiteral("--install-msi"));
    return withCoreApplication(context, [&options] { return streamdeck::run_streamdeck_setup(options); });
}

// Every role this library runs, by its flag; null for a role not in this build yet.
RoleEntry desktopEntry(std::string_view flag)
{
    // The order of these pairs has no effect on the dispatch, which follows the rows of
    // build_role_table. Each text must equal its row's flag exactly: a misspelt one compiles, but
    // leaves that row's entry null. The views point at string literals, so they stay valid for the
    // life of the process.
    static const std::pair<std::string_view, RoleEntry> kEntries[] = {
        {"--internal-request-exit", runRequestExit},
        {"--internal-reset-auth", runResetAuth},
        {"--internal-prepare-auth", runPrepareAuth},
        {"--internal-worker", runAiWorker},
        {"--internal-data-cleanup", runDataCleanup},
        {"--internal-main-window", runMainWindow},
        {"--internal-service-overview", runServiceOverview},
        {"--internal-help-dialog", runSettingsPromptWindow},
        {"--internal-member-dialog", runMemberDialog},
        {"--internal-speech-dialog", runSpeechDialog},
        {"--internal-history-dialog", runHistoryDialog},
        {"--internal-document-picker", runDocumentPicker},
        {"--internal-capture-overlay", runCaptureOverlay},
        {"--internal-multi-badge", runMultiBadge},
        {"--internal-specimen-setup-dialog", runSpecimenSetup},
        {"--internal-renal-dose-viewer", runRenalDoseViewer},
        {"--internal-update-relaunch", run_update_relaunch},
        {"--internal-noncovered-medication-verify", runMedicationVerify},
        {"--internal-noncovered-medication-dialog", runMedicationDialog},
        {"--internal-streamdeck-setup", runStreamDeckSetup},
    };
    // Compares characters, not pointers, which matters because the flag comes from a literal in
    // another source file. A linear search is enough, as the table is filled only once.
    for (const auto& [name, entry] : kEntries) {
        if (name == flag)
            return entry;
    }
    return nullptr;
}

} // namespace

const std::vector<RoleSpec>& role_table()
{
    // Built on the first call and then kept, so callers may hold the reference. Initialization of
    // a function-local static is thread-safe, and desktopEntry runs once per row during it.
    static const std::vector<RoleSpec> table = build_role_table(desktopEntry);
    return table;
}

// Only hands out the function pointer; no URL is handled until the caller invokes it with the
// arguments.
UrlHandler url_handler() { return &handle_protocol_invocation; }

} // namespace qo::app
