#include "app/tray_documents.h"

#include "app/tray_actions.h"
#include "core/capture/ai_pipeline.h"
#include "app/tray_renal_viewer.h"
#include "app/tray_residents.h"
#include "core/capture/document_session.h"
#include "core/medication/medication_children.h"
#include "utils/logging.h"
#include "utils/notifications.h"
#include "utils/paths.h"

#include <memory>

namespace qo::app {

namespace {

// The medication input dialog runs as its own child; the dose viewer is the
// tray's kept-ready viewer.
class TrayMedicationService : public capture::DocumentMedicationService {
public:
    // The medication dialog child; only a complete result comes back.
    std::optional<Json> collect_medications(const Json& initial_context) override
    {
        return medication::_run_noncovered_medication_dialog(initial_context);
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
}

void stop_document_sessions()
{
    capture::install_document_session(nullptr);
    resident_document_picker().stop();
}

} // namespace qo::app
