#pragma once
// The arguments of one pipeline run, handed whole to the work job that wraps
// it and to each stage of the pipeline.

#include "core/child_io/captured_image.h"
#include "platform/focus.h"
#include "utils/json.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <optional>

namespace qo::capture {

// The mode a run without its own takes: the Auto that detects the content.
inline constexpr const char* DEFAULT_PROMPT_MODE_KEY = "default";
inline constexpr const char* DEFAULT_PROMPT_MODE_NAME = "Auto (자동 감지)";

// What a document job's run tells its document session afterwards.
struct DocumentRetryState {
    QString task_id;             // the work job the run used
    bool routing_notice = false; // a purpose-exclusion notice stood in for the result
    bool prompted = false;       // the missing-registration question was asked
};

// One run's arguments; everything but `images` is optional.
struct PipelineRun {
    // The pages; one that came as the overlay's PNG is sent and kept as that PNG.
    QList<CapturedImage> images;
    QImage thumbnail_image;          // null: the first image
    QString title;                   // empty: the mode name
    std::optional<platform::WindowSnapshot> restore_window;
    QString prompt_mode_key;         // empty: "default"
    QString prompt_mode_name;        // empty: "Auto (자동 감지)"
    bool require_storage_candidate = false;
    Json document_context;           // reads `medications` and `medication_research`
    DocumentRetryState* document_retry_state = nullptr; // a document job's, filled in by the run
    QString capture_source;          // auto, multi, document; empty: inferred
    std::optional<Json> task_snapshot; // a retry: the job's stored prepare snapshot {prompt, config}
    std::optional<Json> capture_setup; // the Auto snapshot pinned by the capture flow
};

} // namespace qo::capture
