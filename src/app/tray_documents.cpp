#include "app/tray_documents.h"

#include "app/tray_actions.h"
#include "core/capture/ai_pipeline.h"
#include "app/tray_residents.h"
#include "core/capture/document_session.h"
#include "core/medication/medication_children.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"

#include <QCoreApplication>
#include <QProcess>

#include <memory>

namespace qo::app {

namespace {

// The medication input dialog runs as its own child; the dose viewer opens
// as a one-shot child on every request.
class TrayMedicationService : public capture::DocumentMedicationService {
public:
    // The medication dialog child; only a complete result comes back.
    std::optional<Json> collect_medications(const Json& initial_context) override
    {
        return medication::_run_noncovered_medication_dialog(initial_context);
    }
    void launch_renal_dose_viewer() override
    {
        try {
            QProcess viewer;
            viewer.setProgram(QCoreApplication::applicationFilePath());
            viewer.setArguments({QStringLiteral("--internal-renal-dose-viewer")});
            viewer.setWorkingDirectory(paths::get_base_dir());
            viewer.setStandardOutputFile(QProcess::nullDevice());
            viewer.setStandardErrorFile(QProcess::nullDevice());
            qint64 pid = 0;
            if (!viewer.startDetached(&pid))
                throw OsError(viewer.errorString());
            QO_LOG_INFO(QStringLiteral("Renal dose viewer started PID=%1").arg(pid));
        } catch (const std::exception& error) {
            QO_LOG_ERROR(QStringLiteral("Renal dose reference viewer failed; exception=") + log::exception_type_name(error));
            notifications::show_simple_toast(QStringLiteral("용량·Mix 조회창 오류"),
                                              QStringLiteral("항생제 신기능별 용량·Mix 표를 열지 못했습니다."),
                                              QStringLiteral("short"));
        }
    }
};

std::unique_ptr<TrayMedicationService> g_medication;
std::unique_ptr<capture::DocumentSession> g_session;

} // namespace

void start_document_sessions()
{
    if (g_session) {
        capture::install_document_session(g_session.get());
    } else {
        // The resident picker: built and hidden in its child, shown at once.
        g_medication = std::make_unique<TrayMedicationService>();
        g_session = std::make_unique<capture::DocumentSession>(capture::capture_state(), resident_document_picker(),
                                                                *g_medication);
        capture::install_document_session(g_session.get());
    }
    // A patient-linked document without a registration number asks the user.
    capture::pipeline_services().ask_missing_registration_retry = [](const QString& name) {
        capture::DocumentSession* session = capture::document_session();
        return session ? session->ask_missing_registration_retry(name) : false;
    };
}

void stop_document_sessions()
{
    capture::install_document_session(nullptr);
    resident_document_picker().stop();
}

} // namespace qo::app
