#pragma once
// The photo copies the prompt assistant writes into the system's temporary
// folder: pasted screenshots and the photos of an earlier capture. They are
// patient images. Each name carries the id of the process that wrote it, so
// that a later start can tell a copy left behind by a run that ended
// abnormally from one that another running process still shows.

#include <QString>

namespace qo::assistant {

inline constexpr char PASTE_PREFIX[] = "quillorbit_prompt_clipboard_";
inline constexpr char PREVIOUS_WORK_PREFIX[] = "quillorbit_previous_work_";

// The QTemporaryFile template of a new copy in the temporary folder:
// prefix, this process's id, "_", six random characters, ".png".
QString photo_copy_template(const char* prefix);

// Deletes from `folder` (the temporary folder when empty) the copies whose
// writer is gone: regular files of this user named by one of the prefixes,
// whose process id names no running process. A copy of a live process, a
// name without a process id, a link or another user's file stays. Returns
// how many were deleted; never throws.
int remove_leftover_photo_copies(const QString& folder = {});

} // namespace qo::assistant
