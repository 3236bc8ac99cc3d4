#include "app/tray_documents.h"

#include "app/tray_actions.h"
#include "core/capture/ai_pipeline.h"
#include "app/tray_renal_viewer.h"
#include "app/tray_residents.h"
#include "core/capture/document_session.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"

#include <memory>

namespace qo::app {

namespace {

// The medication input dialog is not in this build (it gives nothing); the
// dose viewer is the tray's kept-ready viewer.
class TrayMedicationService : public capture::DocumentMedicationService {
public:
    std::optional<Json> collect_medications(const Json&) override
    {
        QO_LOG_WARNING(QStringLiteral("The medication input dialog is not available in this build"));
        return std::nullopt;
    }
    void launch_renal_dose_viewer() override { app::launch_renal_dose_viewer(); }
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
