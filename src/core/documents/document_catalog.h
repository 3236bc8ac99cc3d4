#pragma once
// The document actions the picker offers: eleven built-in ones in a fixed
// catalogue (nine document modes that start a capture, two local tools), then
// the user's own document purposes from the prompt library, in the order the
// user saved in document_order.json:
//
//   {
//     "version": 2,
//     "order": ["document_discharge", ...]
//   }
//
// (2-space indent, UTF-8 as is, one final line break). Readers also take a
// bare array of keys, the older form. Nothing here is kept between calls: the
// file is read each time, so a saved order is seen at once by every reader.

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qo::documents {

struct DocumentOption {
    QString label;
    QString key;
    bool operator==(const DocumentOption&) const = default;
};
using DocumentOptions = QList<DocumentOption>;

struct DocumentCategory {
    QString key;   // referral, opinion, certificate, chart, care
    QString badge; // "회송서", …
};

inline constexpr int ORDER_FILE_VERSION = 2;
inline constexpr char ORDER_FILE_NAME[] = "document_order.json";
// The local endpoint of an open one-shot picker: {"command": "show"} raises it.
inline constexpr char ONE_SHOT_PICKER_ENDPOINT[] = "document-picker";
// Badge of a user purpose (no category).
inline constexpr char USER_PURPOSE_BADGE[] = "문서";

// The five categories in catalogue order.
const QList<DocumentCategory>& DOCUMENT_CATEGORIES();
// The eleven built-ins in catalogue order.
const DocumentOptions& DOCUMENT_OPTIONS();
// The category key of a built-in mode; empty for anything else.
QString category_key_for(const QString& modeKey);
// The badge of the key's category, or "문서".
QString category_badge_for(const QString& modeKey);

// Where the user's purposes come from; the default reads the prompt library.
// When the source fails (the account's prompt store is not bound yet, or
// cannot be read) there are no user purposes.
using PurposeSource = std::function<DocumentOptions()>;
PurposeSource prompt_library_purposes();

// The built-ins, then the user's purposes in pack order.
DocumentOptions document_options(const PurposeSource& purposes = prompt_library_purposes());

// The current options in the saved order: saved keys first (the older key
// document_referral stands for the upper and lower referral; entries that are
// not text, unknown keys and repeats are skipped), then every option not yet
// placed, in default order. `savedKeys` holds JSON values as read.
DocumentOptions merge_document_order(const QList<std::optional<QString>>& savedKeys,
                                     const DocumentOptions& current);

// The options in the order of `orderFile` (default order for no path or a
// missing, unreadable or malformed file, which is left as it is).
DocumentOptions load_document_options(const std::optional<QString>& orderFile,
                                      const PurposeSource& purposes = prompt_library_purposes());

// Writes the options' keys as the saved order, replacing the file in one step.
// Throws (a WriteError whose message can be shown) when it cannot be written;
// the previous file stays intact.
void save_document_order(const QString& orderFile, const DocumentOptions& options);

// Moves one option; out-of-range indexes change nothing and return `index`.
int move_document_option(DocumentOptions& options, int index, int target);

// The order file in the user data directory (an older copy beside the program
// is taken over once).
QString resolve_document_order_path();

// A one-shot picker's choice: the key and a line break to `resultPath`
// (errors pass on), or to standard output (errors ignored).
void save_selection(const QString& modeKey, const std::optional<QString>& resultPath);

} // namespace qo::documents
