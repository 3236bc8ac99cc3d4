#include "app/tray_first_run.h"

#include "utils/logging.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

namespace qo::app {

bool offer_first_run_storage_setup(QObject* owner)
{
    if (!paths::config_seeded_this_start())
        return false;
    const QString config = QDir(paths::get_base_dir()).filePath(QStringLiteral("config.yaml"));
    auto* dialog = new QProcess(owner);
    dialog->setProgram(QCoreApplication::applicationFilePath());
    dialog->setArguments({QStringLiteral("--internal-specimen-setup-dialog"), QStringLiteral("--config-path"), config});
    dialog->setStandardInputFile(QProcess::nullDevice());
    dialog->setStandardOutputFile(QProcess::nullDevice());
    dialog->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(dialog, &QProcess::finished, dialog, [dialog](int code, QProcess::ExitStatus status) {
        // The tray reads config.yaml again on its next use, so a saved folder is in force at once.
        if (status == QProcess::NormalExit && code == 0)
            QO_LOG_INFO(QStringLiteral("First-run storage set-up saved"));
        else
            QO_LOG_INFO(QStringLiteral("First-run storage set-up skipped"));
        dialog->deleteLater();
    });
    QObject::connect(dialog, &QProcess::errorOccurred, dialog, [dialog](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        QO_LOG_WARNING(QStringLiteral("The first-run storage set-up could not be started"));
        dialog->deleteLater();
    });
    dialog->start();
    QO_LOG_INFO(QStringLiteral("First start: asking where records are kept"));
    return true;
}

} // namespace qo::app
