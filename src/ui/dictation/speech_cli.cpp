// The dictation child: its window, the tray's commands on standard input
// (one per line; the end of input closes it) and nothing on standard output
// but the reload marker.

#include "ui/dictation/speech_dialog.h"

#include "core/child_io/pipe_lines.h"
#include "core/dictation/speech_launcher.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_icon.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace qo::ui {

namespace {

const QStringList& commands()
{
    static const QStringList list = {QStringLiteral("SHOW"), QStringLiteral("TOGGLE"), QStringLiteral("SETTINGS"),
                                     QStringLiteral("HOTKEYS"), QStringLiteral("CLOSE")};
    return list;
}

// Reads a duplicate of standard input until its end; a lost tray closes the window.
void readCommands(SpeechDialog* dialog, int fd)
{
    child_io::read_pipe_lines(fd, [dialog](const QByteArray& line) {
        const QString command = QString::fromUtf8(line).trimmed();
        if (commands().contains(command))
            dialog->post_command(command);
    }, {.maxPending = 4096}); // no command is that long
    dialog->post_command(QStringLiteral("CLOSE"));
}

} // namespace

dictation::SpeechPreferences SpeechProcessHost::persist(const dictation::SpeechChanges& changes)
{
    return dictation::save_preferences(changes);
}

std::shared_ptr<dictation::RecordingSession> SpeechProcessHost::create_session(
    const dictation::SpeechPreferences& settings, std::shared_ptr<dictation::SpeechEvents> events,
    const std::optional<dictation::SlotAudio>& retryAudio)
{
    return dictation::ComparisonSession::create(settings, std::move(events), {}, retryAudio);
}

// The marker straight to descriptor 1: the only thing this process writes there.
void SpeechProcessHost::signal_parent()
{
    static const QByteArray line = QByteArray(dictation::RELOAD_MARKER) + '\n';
    (void)!::write(1, line.constData(), size_t(line.size()));
}

void SpeechProcessHost::window_closed() { QCoreApplication::exit(0); }

int run_speech_dialog(int argc, char** argv, bool managed, const QString& command)
{
    try {
        log::setup_file_logger(QDir(paths::get_user_data_dir()).filePath(QStringLiteral("speech_dialog.log")));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    LoggingApplication app(argc, argv, QStringLiteral("Speech window callback failed"));
    QApplication::setQuitOnLastWindowClosed(false);
    install_application_font();
    install_qt_korean_translations();

    {
        SpeechProcessHost host;
        SpeechDialog dialog(host);
        apply_window_icon(&dialog);
        // The first command goes ahead of anything the tray writes later.
        dialog.post_command(commands().contains(command) ? command : QStringLiteral("SHOW"));
        if (managed) {
            const int fd = ::dup(0);
            if (fd >= 0)
                std::thread(readCommands, &dialog, fd).detach();
            else
                dialog.post_command(QStringLiteral("CLOSE"));
        }
        app.exec();
        QO_LOG_INFO(QStringLiteral("Speech window closed"));
        log::shutdown_logger();
        std::fflush(nullptr);
        // Transcriptions still waiting on the relay must not run into the
        // static destructors: the state is stored, the process ends here.
        std::_Exit(0);
    }
}

} // namespace qo::ui
