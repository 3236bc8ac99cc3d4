// The main window's process: its own log file, an application object that
// keeps running when a callback throws, the window and its event loop.

#include "ui/main_window/main_window.h"

#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QScreen>

#include <cstdio>

namespace qo::ui::main_window {

namespace {

// A toolkit callback that throws is logged; the window goes on.
class MainApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            QO_LOG_EXCEPTION(QStringLiteral("Main UI callback failed"), log::describe_exception(error));
        } catch (...) {
            QO_LOG_ERROR(QStringLiteral("Main UI callback failed"));
        }
        return false;
    }
};

} // namespace

int run_main_window(int argc, char** argv, const MainWindowOptions& options)
{
    try {
        log::setup_file_logger(QDir(paths::get_user_data_dir()).filePath(QStringLiteral("main_hub.log")));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    MainApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    install_korean_font_fallback();
    install_qt_korean_translations();
    const QScreen* screen = QGuiApplication::primaryScreen();
    QO_LOG_INFO(QStringLiteral("Main UI ready parent=%1 dpi=%2")
                    .arg(options.parent_pid)
                    .arg(screen ? screen->logicalDotsPerInch() : 0.0));
    int status = 0;
    {
        MainWindow window(options);
        mount_pages(window);
        if (!options.hidden)
            window.show();
        status = app.exec();
        window.hide();
    }
    log::shutdown_logger();
    // Worker threads still waiting on the tray end with the process.
    std::fflush(nullptr);
    Q_UNUSED(status);
    std::_Exit(0);
}

} // namespace qo::ui::main_window
