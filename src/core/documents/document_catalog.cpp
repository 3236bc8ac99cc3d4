/*
 * Builds the list of document actions and puts it in the user's order. The static table becomes
 * options, the purpose source's entries are appended, and the saved keys then decide the sequence.
 * Loading works out the current options first, reads the order file and hands both to
 * merge_document_order; saving writes the keys alone, so labels come from the current catalogue
 * and not from the file. move_document_option edits a list in memory, which lasts beyond the
 * process only once save_document_order has written it.
 */
#include "core/documents/document_catalog.h"

#include "base/durable_file.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_purposes.h"
#include "utils/json.h"
#include "utils/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <unistd.h>

namespace qo::documents {

namespace {

struct BuiltIn {
    const char* label;
    const char* key;
    const char* category;
};

// Row order is the default order of the picker. Each category must equal a key in
// DOCUMENT_CATEGORIES, or the row would get the badge of a user purpose.
constexpr BuiltIn kBuiltIns[] = {
    {"상급기관 회송서", "document_referral_upper", "referral"},
    {"하급기관 회송서", "document_referral_lower", "referral"},
    {"의사소견서", "document_opinion", "opinion"},
    {"비급여 약제 소견서", "document_noncovered_medication_opinion", "opinion"},
    {"입원환자 진단서", "document_certificate_inpatient", "certificate"},
    {"외래환자 진단서", "document_certificate_outpatient", "certificate"},
    {"입원기록지 현병력", "document_admission_history", "chart"},
    {"퇴원요약지", "document_discharge", "chart"},
    {"기관지내시경 기록지 양식", "bronchoscopy_report_template", "chart"},
    {"항생제 적절성 리뷰", "document_antibiotic", "care"},
    {"항생제 용량표", "renal_dose_reference", "care"},
};

// The older single referral key stands for both referrals, upper first.
QStringList migrated(const QString& key)
{
    if (key == QLatin1String("document_referral"))
        return {QStringLiteral("document_referral_upper"), QStringLiteral("document_referral_lower")};
    return {key};
}

} // namespace

const QList<DocumentCategory>& DOCUMENT_CATEGORIES()
{
    static const QList<DocumentCategory> kCategories = {
        {QStringLiteral("referral"), QStringLiteral("회송서")},
        {QStringLiteral("opinion"), QStringLiteral("소견서")},
        {QStringLiteral("certificate"), QStringLiteral("진단서")},
        {QStringLiteral("chart"), QStringLiteral("차트")},
        {QStringLiteral("care"), QStringLiteral("진료도움")},
    };
    return kCategories;
}

const DocumentOptions& DOCUMENT_OPTIONS()
{
    // Filled on the first call and kept until the process ends, so the returned reference stays
    // valid and later calls cost nothing.
    static const DocumentOptions kOptions = [] {
        DocumentOptions options;
        for (const BuiltIn& entry : kBuiltIns)
            options.append({QString::fromUtf8(entry.label), QString::fromLatin1(entry.key)});
        return options;
    }();
    return kOptions;
}

QString category_key_for(const QString& modeKey)
{
    for (const BuiltIn& entry : kBuiltIns) {
        if (modeKey == QLatin1String(entry.key))
            return QString::fromLatin1(entry.category);
    }
    return {};
}

QString category_badge_for(const QString& modeKey)
{
    // A key outside the table gives an empty category, which matches no entry below, so the loop
    // runs through and the user badge is returned.
    const QString category = category_key_for(modeKey);
    for (const DocumentCategory& entry : DOCUMENT_CATEGORIES()) {
        if (entry.key == category)
            return entry.badge;
    }
    return QString::fromUtf8(USER_PURPOSE_BADGE);
}

PurposeSource prompt_library_purposes()
{
    // Reading is put off until the source is called: each call sees the purposes of that moment,
    // and a failure surfaces inside the try block of document_options.
    return [] {
        DocumentOptions options;
        for (const prompts::PurposeOption& purpose : prompts::purpose_options())
            options.append({purpose.name, purpose.key});
        return options;
    };
}

DocumentOptions document_options(const PurposeSource& purposes)
{
    // A copy, so appending never alters the shared static list.
    DocumentOptions options = DOCUMENT_OPTIONS();
    if (!purposes)
        return options;
    // The source has returned its whole list before anything is appended, so one that throws
    // leaves exactly the built-ins, never a part of its own entries.
    try {
        options.append(purposes());
    } catch (const prompts::PromptIdentityUnavailable&) {
        // the account's prompt store is not bound yet: built-ins only
    } catch (const std::exception&) {
        // an unreadable prompt store must not take the built-in documents with it
    }
    return options;
}

DocumentOptions merge_document_order(const QList<std::optional<QString>>& savedKeys, const DocumentOptions& current)
{
    DocumentOptions ordered;
    QSet<QString> placed;
    // Appends the option under this key at most once; a key that no current option has changes
    // nothing.
    auto place = [&](const QString& key) {
        if (placed.contains(key))
            return;
        for (const DocumentOption& option : current) {
            if (option.key == key) {
                ordered.append(option);
                placed.insert(key);
                return;
            }
        }
    };
    // With current A, B, C and saved C, nothing, X, C this places only C; the loop after it adds A
    // and B, giving C, A, B.
    for (const std::optional<QString>& saved : savedKeys) {
        if (!saved)
            continue;
        for (const QString& key : migrated(*saved))
            place(key);
    }
    // An option added since the order was saved lands at the end here instead of disappearing.
    for (const DocumentOption& option : current)
        place(option.key);
    return ordered;
}

DocumentOptions load_document_options(const std::optional<QString>& orderFile, const PurposeSource& purposes)
{
    // Worked out before the file is touched, because each failure below falls back to it.
    const DocumentOptions current = document_options(purposes);
    if (!orderFile || orderFile->isEmpty())
        return current;
    Json document;
    try {
        const QByteArray raw = durable::read_regular_file(*orderFile, 1 << 20);
        document = json::parse(raw);
    } catch (...) {
        return current;
    }
    // An object without "order" yields an empty array, so the merge returns the default order. Any
    // other value that is not an array fails the next check.
    const Json list = document.is_object() ? document.value("order", Json::array()) : document;
    if (!list.is_array())
        return current;
    QList<std::optional<QString>> keys;
    for (const Json& entry : list)
        keys.append(entry.is_string() ? std::optional<QString>(QString::fromStdString(entry.get<std::string>()))
                                      : std::nullopt);
    return merge_document_order(keys, current);
}

void save_document_order(const QString& orderFile, const DocumentOptions& options)
{
    Json document = Json::object();
    document["version"] = ORDER_FILE_VERSION;
    Json order = Json::array();
    for (const DocumentOption& option : options)
        order.push_back(option.key.toStdString());
    document["order"] = std::move(order);
    json::DumpOptions format;
    format.ensureAscii = false;
    format.indent = 2;
    // The folder may not exist at the first save, so it is made before the write.
    const QString folder = QFileInfo(orderFile).absolutePath();
    durable::make_folder(folder);
    durable::write_file(orderFile, json::dumpsBytes(document, format) + '\n');
}

int move_document_option(DocumentOptions& options, int index, int target)
{
    const int count = static_cast<int>(options.size());
    if (count == 0 || index < 0 || index >= count || target < 0 || target >= count)
        return index;
    // The target counts in the list after removal: moving 0 to 2 in A, B, C leaves B, C and
    // inserts at 2, giving B, C, A. The highest allowed target is thus an append.
    const DocumentOption option = options.takeAt(index);
    options.insert(target, option);
    return target;
}

QString resolve_document_order_path() { return paths::resolve_user_data_file(QString::fromLatin1(ORDER_FILE_NAME)); }

void save_selection(const QString& modeKey, const std::optional<QString>& resultPath)
{
    const QByteArray line = modeKey.toUtf8() + '\n';
    if (resultPath && !resultPath->isEmpty()) {
        durable::write_file(*resultPath, line);
        return;
    }
    // A windowed program may have no usable standard output; nothing to report then.
    const char* data = line.constData();
    qsizetype left = line.size();
    // A write may take only part of the line: if 12 of 20 bytes go out, the pointer moves on by 12
    // and the next round offers the remaining 8.
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(left));
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

} // namespace qo::documents
