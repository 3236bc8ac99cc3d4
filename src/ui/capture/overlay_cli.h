#pragma once
// The capture-overlay child (--internal-capture-overlay):
//   --memory             show the overlay now, write one result line
//                        {"status", "image", "error", "rect"} to standard output
//   --prewarm            load everything, announce readiness and wait for one
//                        show request on standard input (one JSON per line)
//   --output/--status    write the image as a PNG file and a status JSON file
//                        (only while content storage is allowed)
//   --name, --key        the mode name shown beside the selection and the mode
//                        key choosing its colour
// Exit status 1 after a failed capture, 2 for a usage or protocol error, else 0.

#include "ui/capture/capture_overlay.h"

#include <QString>
#include <functional>

namespace qo::capture {

inline constexpr int PREWARM_PROTOCOL_VERSION = 1;

// The child's entry; argv is the program path followed by the options.
int run_overlay_from_cli(int argc, char** argv);

// Shows one overlay (name, key) and returns what it gave.
using ShowOverlay = std::function<OverlayOutcome(const QString& name, const QString& key)>;

// The prewarmed child's side of the request protocol; returns the exit status.
int run_prewarm_worker(const ShowOverlay& showOverlay);

} // namespace qo::capture
