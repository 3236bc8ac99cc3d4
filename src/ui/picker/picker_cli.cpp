/*
 * Parses the document picker's command line and runs the picker in one of two ways. One-shot mode
 * shows a window at once, opens a pipe endpoint that can bring it to the front, and ends when the
 * event loop does. Resident mode builds the window without showing it and hands it to a host that
 * reports each choice through a session. Arguments are checked before the application object
 * exists, so a usage error returns without starting the GUI.
 */
#include "ui/picker/picker_cli.h"

#include "core/hub/hub_ipc.h"
#include "ui/picker/document_picker.h"
#include "ui/picker/resident_picker.h"
#include "ui/toolkit/logging_application.h"
#include "utils/logging.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/heap_trim.h"
#include "ui/toolkit/quillorbit_theme.h"

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace qo::ui::picker {

namespace {

const char kUsage[] = "usage: quillorbit --internal-document-picker [--result RESULT] [--order-file ORDER_FILE] "
                      "[--resident] [--parent-pid PARENT_PID]\n";

// Returns the exit status as well as printing, so callers can leave with a single return
// statement.
int usageError(const char* message)
{
    std::fputs(kUsage, stderr);
    std::fprintf(stderr, "quillorbit --internal-document-picker: error: %s\n", message);
    return 2;
}

// Built once and hidden; the tray shows it through the session channel.
int runResident(long long parentPid, DocumentPicker::Setup setup)
{
    std::unique_ptr<ResidentPicker> host;
    try {
        host = std::make_unique<ResidentPicker>(parentPid, QCoreApplication::applicationPid());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    try {
        // Its runtime events (ready, displayed) go to the program's log.
        log::setup_logger();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logging unavailable: %s\n", e.what());
    }
    // Replaces the true set by run_picker_from_cli: hiding or closing the picker between shows
    // must not end the process.
    QApplication::setQuitOnLastWindowClosed(false);
    residents::PickerSession* session = &host->session();
    // The session belongs to host, which is declared before the picker and so outlives it and this
    // callback. Ending without a choice is passed on as an empty string.
    setup.complete = [session](const std::optional<QString>& key) { session->complete(key.value_or(QString())); };
    auto picker = std::make_unique<DocumentPicker>(std::move(setup));
    // Stays above other windows whenever it is shown.
    picker->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    host->attach(picker.get());
    try {
        host->run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Document picker endpoint unavailable: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int run_picker_from_cli(int argc, char** argv)
{
    std::optional<QString> resultPath;
    std::optional<QString> orderFile;
    bool resident = false;
    long long parentPid = 0;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // Accepts "--name=value" and "--name value". The second form advances the loop's own i
        // through the reference capture, so the value is not read again as an option. "--result="
        // yields an empty string, which counts as given, while a bare "--result" at the end yields
        // nothing and becomes a usage error.
        auto value = [&](const char* name) -> std::optional<QString> {
            const QString prefix = QString::fromLatin1(name) + QLatin1Char('=');
            if (argument.startsWith(prefix))
                return argument.mid(prefix.size());
            if (argument == QLatin1String(name) && i + 1 < argc)
                return QString::fromLocal8Bit(argv[++i]);
            return std::nullopt;
        };
        if (argument == QLatin1String("--resident")) {
            resident = true;
        } else if (argument.startsWith(QLatin1String("--result"))) {
            resultPath = value("--result");
            if (!resultPath)
                return usageError("argument --result: expected one argument");
        } else if (argument.startsWith(QLatin1String("--order-file"))) {
            orderFile = value("--order-file");
            if (!orderFile)
                return usageError("argument --order-file: expected one argument");
        } else if (argument.startsWith(QLatin1String("--parent-pid"))) {
            const std::optional<QString> text = value("--parent-pid");
            bool ok = false;
            // A missing value leaves ok false, so it ends in the same error as text that is not a
            // number. Zero and negative numbers parse here and are turned down below, in resident
            // mode only.
            parentPid = text ? text->toLongLong(&ok) : 0;
            if (!ok)
                return usageError("argument --parent-pid: expected an integer");
        } else {
            return usageError(qPrintable(QStringLiteral("unrecognized arguments: %1").arg(argument)));
        }
    }
    if (resident && (parentPid <= 0 || resultPath))
        return usageError(PICKER_USAGE_ERROR);
    // Comes after the parsing loop because QApplication may remove options it recognises from
    // argv. Fonts and widgets need this object, so it precedes them all.
    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("Document picker callback failed"));
    QApplication::setQuitOnLastWindowClosed(true);
    install_application_font();
    install_qt_korean_translations();
    DocumentPicker::Setup setup;
    setup.resultPath = resultPath;
    setup.orderFile = orderFile;
    if (resident) {
        trim_heap_when_idle(app);
        return runResident(parentPid, std::move(setup));
    }
    auto picker = std::make_unique<DocumentPicker>(std::move(setup));
    // The tray raises an open picker when the document key is pressed again.
    std::unique_ptr<hub_ipc::PipeServer> endpoint;
    try {
        QPointer<DocumentPicker> target(picker.get());
        endpoint = std::make_unique<hub_ipc::PipeServer>(
            [target](const Json& request) {
                // The whole request must equal {"command": "show"}; an extra field is refused too.
                if (request != Json{{"command", "show"}})
                    throw InvalidValueError("Unknown picker command");
                // Queued to the application object so that the widget calls run in the GUI event
                // loop. The reply goes out without waiting for the window to be raised, and the
                // QPointer is tested again there because the picker may be gone by then.
                QMetaObject::invokeMethod(
                    qApp,
                    [target] {
                        if (!target)
                            return;
                        target->showNormal();
                        target->raise();
                        target->activateWindow();
                    },
                    Qt::QueuedConnection);
                return Json{{"ok", true}};
            },
            QString::fromLatin1(documents::ONE_SHOT_PICKER_ENDPOINT));
        endpoint->start();
    } catch (const std::exception& e) {
        // The picker works without it; only the raise on a second key press is lost.
        std::fprintf(stderr, "document picker endpoint unavailable: %s\n", e.what());
        endpoint.reset();
    }
    picker->show();
    // Capturing the local by reference is sound because app.exec() below runs within its scope.
    // The picker as context object cancels the timer if the window is destroyed first.
    QTimer::singleShot(100, picker.get(), [&picker] {
        picker->raise();
        picker->activateWindow();
    });
    app.exec();
    // Null when the endpoint failed to start. Stopping it here ends the requests before the picker
    // and the application are destroyed.
    if (endpoint)
        endpoint->stop();
    return 0;
}

} // namespace qo::ui::picker
