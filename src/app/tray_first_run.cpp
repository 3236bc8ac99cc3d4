#include "app/tray_first_run.h"

#include "core/hub/hub_runtime.h"
#include "ui/main_window/specimen_setup_dialog.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/window_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <memory>

namespace qo::app {

namespace {

void tellNotOpened(platform::WindowStart outcome)
{
    notifications::show_simple_toast(QStringLiteral("환자 기록 저장 설정 열기 실패"),
                                      window_start::failure_message(QStringLiteral("환자 기록 저장 설정"), outcome),
                                      QStringLiteral("long"));
}

} // namespace

bool first_start_now() { return hub::first_start_pending(); }

bool offer_first_run_storage_setup(QObject* owner, bool firstStart, const settings::Settings& config)
{
    // A config.yaml that cannot be read is mended in the file (the start
    // notice says where), not by choosing a folder it could not take.
    if (!firstStart || !storage::storage_setup_required(config) || settings::config_problem())
        return false;
    const QString configPath = QDir(paths::get_base_dir()).filePath(QStringLiteral("config.yaml"));
    auto* dialog = new QProcess(owner);
    dialog->setProgram(QCoreApplication::applicationFilePath());
    // Prefilled from the settings as they stand, so Return keeps what is there.
    QStringList arguments{QStringLiteral("--internal-specimen-setup-dialog"), QStringLiteral("--config-path"), configPath,
                          QStringLiteral("--initial-enabled"),
                          config.save_specimen() ? QStringLiteral("1") : QStringLiteral("0")};
    if (!config.specimen_dir().trimmed().isEmpty())
        arguments << QStringLiteral("--initial-dir") << config.specimen_dir().trimmed();
    dialog->setArguments(arguments);
    dialog->setStandardInputFile(QProcess::nullDevice());
    dialog->setStandardOutputFile(QProcess::nullDevice());
    dialog->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    auto running = std::make_shared<QElapsedTimer>();
    // The owner going (the tray ending) stops the dialog: emitted before its children go.
    auto stopping = std::make_shared<bool>(false);
    QObject::connect(owner, &QObject::destroyed, dialog, [stopping] { *stopping = true; });
    QObject::connect(dialog, &QProcess::finished, dialog,
                     [dialog, running, stopping](int code, QProcess::ExitStatus status) {
        // The tray reads config.yaml again at its next use, so a saved folder is in force at once.
        const bool answered = status == QProcess::NormalExit
                              && (code == ui::main_window::SETUP_SAVED || code == ui::main_window::SETUP_SKIPPED);
        if (!answered && !*stopping) {
            // Within the grace time it never showed its dialog (no display, a
            // start-up failure); later it failed all the same (a start slower
            // than that on a loaded machine, a crash). Either is told; not the
            // tray itself ending and taking the dialog with it.
            const bool atStart = running->elapsed() < window_start::GRACE_MS;
            QO_LOG_WARNING(QStringLiteral("The first-run storage set-up ended %1 (code %2)")
                               .arg(atStart ? QStringLiteral("at its start") : QStringLiteral("with an error"))
                               .arg(code));
            tellNotOpened(atStart ? platform::WindowStart::EndedAtStart : platform::WindowStart::EndedWithError);
        } else {
            QO_LOG_INFO(status == QProcess::NormalExit && code == 0 ? QStringLiteral("First-run storage set-up saved")
                                                                    : QStringLiteral("First-run storage set-up skipped"));
        }
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QProcess::errorOccurred, dialog, [dialog](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        QO_LOG_WARNING(QStringLiteral("The first-run storage set-up could not be started"));
        tellNotOpened(platform::WindowStart::FailedToStart);
        dialog->deleteLater();
    });
    running->start();
    dialog->start();
    QO_LOG_INFO(QStringLiteral("First start: asking where records are kept"));
    return true;
}

} // namespace qo::app
