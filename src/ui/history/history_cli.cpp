#include "ui/history/history_cli.h"

#include "core/hub/hub_ipc.h"
#include "core/jobs/history_paths.h"
#include "ui/history/history_dialog.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/app_identity.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <thread>

namespace qo::ui::history {

namespace {

const char kUsage[] = "usage: quillorbit --internal-history-dialog [--title TITLE] [--resident] "
                      "[--parent-pid PARENT_PID] [--ipc-token IPC_TOKEN] [--owner-fd OWNER_FD]\n";

// The record or job the tray was asked to show the window at (a notice's
// "작업 기록 열기"): one `selection` request, answered on the window's thread.
void fetchSelection(HistoryDialog* dialog)
{
    QPointer<HistoryDialog> target(dialog);
    std::thread([target] {
        Json answer;
        try {
            answer = hub_ipc::request(Json{{"command", "selection"}}, QStringLiteral("main"), 2.0);
        } catch (...) {
            return; // no tray: the window keeps its own selection
        }
        if (!json::truthy(json::member(answer, "ok")))
            return;
        const QString record = json::stringValue(answer, "record");
        if (record.isEmpty() || !QCoreApplication::instance())
            return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, record] {
                if (target && !target->is_shut_down())
                    target->select_record(record);
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace

int run_history_dialog(const HistoryRunOptions& options, int& argc, char** argv)
{
    if (options.resident && (options.parentPid == 0 || options.ipcToken.isEmpty())) {
        std::fputs(kUsage, stderr);
        std::fprintf(stderr, "quillorbit --internal-history-dialog: error: %s\n", HISTORY_USAGE_ERROR);
        return 2;
    }
    if (options.resident) {
        std::fputs("quillorbit --internal-history-dialog: the resident history window is not available in this build\n",
                   stderr);
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    install_korean_font_fallback();
    install_qt_korean_translations();

    const QString baseDir = paths::get_base_dir();
    const Json config = settings::load_config();
    const QString historyPath = jobs::resolve_history_read_path(baseDir, config);

    HistoryDialog::Setup setup;
    setup.title = options.title.isEmpty() ? title_default() : options.title;
    setup.config = config;
    setup.entries = jobs::read_history_entries(historyPath);
    setup.resident = false;
    setup.on_paste = [baseDir] { queue_history_paste(baseDir); };
    setup.on_shutdown = [] { QCoreApplication::quit(); };
    auto dialog = std::make_unique<HistoryDialog>(std::move(setup));
    identity::apply_window_icon(dialog.get());
    QCoreApplication::processEvents();
    dialog->show_window();
    fetchSelection(dialog.get());
    app.exec();
    return 0;
}

} // namespace qo::ui::history
