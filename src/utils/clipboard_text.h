#pragma once
// The one form every copied text takes, the copy itself, and the last
// delivered result kept in a file (last_clipboard.txt) so that it can be put
// back on the clipboard later (quillorbit://copy).

#include "utils/settings_model.h"

#include <QString>
#include <optional>

namespace qo::clipboard_text {

// Uniform line ends and one final line break: CRLF and lone CR become LF; a
// non-empty text that does not end in LF gets one; on Windows every LF then
// becomes CRLF.
QString format_clipboard_text(const QString& text);

// Puts the text on the system clipboard as plain text. While storing content
// is not allowed the copy asks to be kept out of clipboard history where the
// system offers that. Throws qo::OsError when the clipboard refuses.
void copy_content(const QString& text);

// copy_content(format_clipboard_text(text)).
void copy_text_to_clipboard(const QString& text);

// The last-result file of the settings (`last_clipboard_file`, relative to
// the base directory unless absolute).
QString last_clipboard_path(const settings::Settings& settings);

// The most the last-result file is read to, and so the most it is written
// with: a larger result is not kept there.
inline constexpr qint64 LAST_RESULT_FILE_BYTES = 16LL * 1024 * 1024;

// Writes the text (as given, not the clipboard form) over the last-result
// file, UTF-8 with the platform's line ends, through a temporary sibling and
// a rename (another process reads it). Only while storing content is
// allowed; false when not written (a write error is logged). A text over
// LAST_RESULT_FILE_BYTES is not written and the file of an earlier result
// is removed, so that a later copy never hands back an older result.
bool save_last_clipboard_text(const QString& text, const settings::Settings& settings);

// The last result with every line end read as LF; the empty text while
// storing content is not allowed (`problem` then says why: the storage
// folder's or config.yaml's fault, and what to do); nothing when there is no readable file
// (a file that is not regular, or larger than LAST_RESULT_FILE_BYTES,
// counts as none and is logged). With nothing, `problem` (when given)
// receives the words for the user: which file, why, what to do.
std::optional<QString> load_last_clipboard_text(const settings::Settings& settings, QString* problem = nullptr);

// The title of the notice when a copy of the last result could not be made.
inline constexpr const char LAST_RESULT_COPY_FAILED[] = "결과 다시 복사 실패";

} // namespace qo::clipboard_text
