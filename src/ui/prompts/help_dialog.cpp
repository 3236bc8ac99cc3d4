// The prompt-editing controller: the selected prompt, the panel's buttons
// and the one writer of prompt changes. What it opens is in
// help_dialog_openers.cpp.
#include "ui/prompts/help_dialog.h"
#include "ui/prompts/help_dialog_parts.h"

#include "base/durable_file.h"
#include "core/documents/document_catalog.h"
#include "core/prompt_compare/prompt_comparison.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/prompt_purposes.h"
#include "core/prompts/text_util.h"
#include "utils/logging.h"
#include "utils/yaml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTimer>
#include <QWidget>

namespace qo::ui::prompts {

namespace P = qo::prompts;

namespace help_parts {

QString u(const char* text) { return QString::fromUtf8(text); }
// Strips whitespace at the end only: "  a \n" becomes "  a", so indentation at the start of a
// prompt survives.
QString rstrip(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}
bool sameTexts(const Json& a, const Json& b) { return P::canonical(a) == P::canonical(b); }

} // namespace help_parts

using namespace help_parts;

namespace {

using qo::prompts::text::str;
// The pack's entry for a key, or an empty entry; never inserts.
Json entryOf(const Json& pack, const QString& key)
{
    // The result is a copy, so changing it does not change the pack. A value that is found is not
    // checked to be an object; callers that need one test for it.
    if (!pack.is_object())
        return Json::object();
    const auto it = pack.find(toStd(key));
    return it == pack.end() ? Json::object() : *it;
}

// The export's bytes; none when there is none to read (absent, not a regular
// file, too large): then nothing in it could be lost.
std::optional<QByteArray> exportBytes(const QString& path)
{
    if (!QFileInfo::exists(path))
        return std::nullopt;
    try {
        return yaml::read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
QByteArray digestOf(const std::optional<QByteArray>& bytes)
{
    // A missing export gives an empty array, while an existing empty file gives a 32-byte digest,
    // so the two never compare equal.
    return bytes ? QCryptographicHash::hash(*bytes, QCryptographicHash::Sha256) : QByteArray();
}

const char* kSignInHint = "로그인 후 프롬프트 계정을 확인하면 자동으로 표시됩니다.";
const char* kAutoSignIn = "로그인 후 사용할 Auto를 선택하세요.";

} // namespace

// ---- the controller ------------------------------------------------------------

HelpDialog::HelpDialog(HelpDialogOptions options, QObject* parent)
    : QObject(parent)
    , m_baseDir(options.base_dir)
    , m_title(options.title)
    , m_settings(options.settings)
    , m_embedded(options.embedded)
    , m_window(options.window)
    , m_openStore(std::move(options.open_store))
{
    if (options.windows) {
        m_windows = options.windows;
    } else {
        m_ownWindows = std::make_unique<NoPromptWindows>();
        m_windows = m_ownWindows.get();
    }
    // The default opener captures a copy of the folder rather than this. It only runs when
    // profile_store() first needs the store.
    if (!m_openStore) {
        const QString baseDir = m_baseDir;
        m_openStore = [baseDir] { return std::make_shared<P::PromptProfiles>(baseDir); };
    }
    m_prompts = options.prompts.is_object() ? options.prompts : load_prompts(m_baseDir);
    QStringList keys;
    for (auto it = m_prompts.begin(); it != m_prompts.end(); ++it)
        keys << toQ(it.key());
    // Without any loaded prompt the key list comes from the fallback reader, so m_promptKeys can
    // hold keys that m_prompts lacks.
    if (keys.isEmpty())
        keys = read_prompt_keys_fallback(m_baseDir);
    m_promptKeys = order_prompt_keys(keys, documents::resolve_document_order_path());
}

HelpDialog::~HelpDialog() = default;

// Null until the store has been opened; asking for the binding does not open it.
Json HelpDialog::binding() const { return m_store ? m_store->identity() : Json(); }

std::shared_ptr<P::PromptProfiles> HelpDialog::profile_store()
{
    // Opened on first use and then kept. If the opener throws, m_store stays empty and the next
    // call tries again.
    if (!m_store)
        m_store = m_openStore();
    return m_store;
}

Json HelpDialog::snapshot() { return profile_store()->snapshot(); }

QStringList HelpDialog::option_labels() const
{
    QStringList labels;
    for (const auto& option : m_options)
        labels << option.first;
    return labels;
}

std::optional<QString> HelpDialog::selected_key() const
{
    if (!m_view)
        return std::nullopt;
    const QString label = m_view->selected_label();
    // The view reports a label and not a key, so this lookup relies on the unique labels that
    // refresh_prompt_options builds.
    for (const auto& [l, key] : m_options)
        if (l == label)
            return key;
    return std::nullopt;
}

QString HelpDialog::label_of(const QString& key) const
{
    for (const auto& [label, k] : m_options)
        if (k == key)
            return label;
    return {};
}

void HelpDialog::warn(const QString& text, const QString& title)
{
    if (m_view)
        m_view->message(u("warning"), title.isEmpty() ? m_title : title, text);
}

// Rebuilds the picker from m_prompts without asking the store, so callers that want current
// entries refresh m_prompts first.
void HelpDialog::refresh_prompt_options(const std::optional<QString>& selected)
{
    QStringList keys;
    for (auto it = m_prompts.begin(); it != m_prompts.end(); ++it)
        keys << toQ(it.key());
    m_promptKeys = order_prompt_keys(keys, documents::resolve_document_order_path());
    QList<std::pair<QString, QString>> options;
    QSet<QString> taken;
    for (const QString& key : m_promptKeys) {
        const Json entry = entryOf(m_prompts, key);
        if (hidden_help_mode_keys().contains(key) || !entry.is_object() || P::is_legacy_auto_copy(key, entry))
            continue;
        // An entry is offered only when both of its texts are strings.
        if (!entry.value("system", Json()).is_string() || !entry.value("user", Json()).is_string())
            continue;
        QString name;
        if (auto autoName = P::auto_name(key, entry))
            name = *autoName;
        else if (auto purpose = P::purpose_name(key, entry))
            name = *purpose;
        else
            name = mode_display_name(key);
        QString label = key == u("default") ? u("기본 Auto · 자동 감지") : name;
        // A label already taken gets its key appended: a second "Report" under the key "r2" is
        // listed as "Report (r2)". Without this selected_key() would return the first entry for
        // both.
        if (taken.contains(label))
            label += u(" (") + key + u(")");
        taken.insert(label);
        options.append({label, key});
    }
    // Replaced before the view is told, so a key lookup made while the view changes its options
    // already sees the new list.
    m_options = options;
    QString chosen;
    // A key that is no longer listed gives an empty label, and the first option is chosen instead;
    // an empty list leaves nothing chosen.
    if (selected)
        chosen = label_of(*selected);
    if (chosen.isEmpty() && !m_options.isEmpty())
        chosen = m_options.first().first;
    if (m_view)
        m_view->set_options(option_labels(), chosen);
}

void HelpDialog::load_prompt_into_editor(const QString& key)
{
    const Json snap = snapshot();
    // The revision and the export digest taken here are the baseline for the next save:
    // write_prompts_file passes the first to the store and guardExport compares the second with
    // the file.
    m_revision = str(json::member(snap, "current"));
    noteExport();
    m_prompts = json::member(snap, "effective").is_object() ? json::member(snap, "effective") : Json::object();
    const QString current = str(json::member(snap, "current"));
    const QString base = str(json::member(snap, "base"));
    const Json entry = entryOf(m_prompts, key);
    if (m_view) {
        // The profile counts as official when the current revision equals its base, and as
        // personalised otherwise.
        m_view->set_profile(u("현재 적용: ") + (current == base ? u("공식본") : u("개인화본")),
                            u("기반 ") + P::short_id(base.isEmpty() ? std::nullopt : std::optional<QString>(base)) +
                                u("\n수정 ") +
                                P::short_id(current.isEmpty() ? std::nullopt : std::optional<QString>(current)));
        m_view->show_texts(entry.is_object() ? str(entry.value("system", Json())) : QString(),
                           entry.is_object() ? str(entry.value("user", Json())) : QString());
    }
    refresh_auto_status();
}

// A store that cannot be read (a damaged or missing pack file): the editor
// keeps what it shows and says why, and the host's navigation goes on.
void HelpDialog::storeUnreadable(const qo::Error& error)
{
    QO_LOG_WARNING(QStringLiteral("prompt store unreadable: %1").arg(error.message()));
    if (m_view)
        m_view->set_profile(u("현재 적용본을 읽지 못했습니다: ") + error.message(), std::nullopt);
}

// Runs a load and turns store failures into what the view shows. A PromptConflict clears the
// editor and the held revision, so the next refresh_embedded_prompt loads from scratch; another
// qo::Error leaves the texts in place. Other exceptions pass through.
void HelpDialog::fromStore(const std::function<void()>& load)
{
    try {
        load();
    } catch (const P::PromptConflict&) {
        // The account changed or signed out: nothing of the previous
        // account's prompts stays on show under whatever the picker names.
        m_revision.reset();
        if (m_view) {
            m_view->set_profile(u(kSignInHint), std::nullopt);
            m_view->show_texts({}, {});
        }
        refresh_auto_status();
    } catch (const qo::Error& error) {
        storeUnreadable(error);
    }
}

void HelpDialog::on_prompt_mode_selected()
{
    const auto key = selected_key();
    if (!key)
        return;
    fromStore([&] { load_prompt_into_editor(*key); });
}

void HelpDialog::refresh_embedded_prompt()
{
    // A held revision means prompts have been loaded before, so only an editor without edits is
    // reloaded. Otherwise the list is built anew and opens on the default entry.
    if (m_revision) {
        reload_unedited_prompt();
        return;
    }
    fromStore([&] {
        const Json snap = snapshot();
        m_prompts = json::member(snap, "effective").is_object() ? json::member(snap, "effective") : Json::object();
        refresh_prompt_options(u("default"));
        if (const auto key = selected_key())
            load_prompt_into_editor(*key);
    });
}

bool HelpDialog::editorUnedited() const
{
    const auto key = selected_key();
    if (!key || !m_view)
        return false;
    const Json entry = entryOf(m_prompts, *key);
    const QString system = entry.is_object() ? str(entry.value("system", Json())) : QString();
    const QString user = entry.is_object() ? str(entry.value("user", Json())) : QString();
    // Ignores the whitespace that saving strips: both ends of the system text, but only the end of
    // the user text. An added final newline is no edit, a new indent at the start of the user text
    // is.
    return m_view->system_text().trimmed() == system.trimmed() && rstrip(m_view->user_text()) == rstrip(user);
}

void HelpDialog::reload_unedited_prompt()
{
    const auto key = selected_key();
    // Text the user has changed is left alone; the reload simply does not happen.
    if (!key || !editorUnedited())
        return;
    fromStore([&] {
        // Loading comes first because it refreshes m_prompts, from which the options are then
        // rebuilt.
        load_prompt_into_editor(*key);
        refresh_prompt_options(*key);
        // Deleted elsewhere: show what the rebuilt list selects, never the
        // old text under another entry's name.
        const auto now = selected_key();
        if (now && *now != *key)
            load_prompt_into_editor(*now);
        else if (!now && m_view)
            m_view->show_texts({}, {});
    });
}

void HelpDialog::refresh_auto_status()
{
    if (!m_view)
        return;
    QString line;
    // Cleared first, so a store that cannot be read leaves no earlier active Auto behind for the
    // view.
    m_active.reset();
    try {
        const QString active = profile_store()->active_auto();
        m_active = active;
        QString name;
        if (active == u("default")) {
            name = u("기본 Auto");
        } else {
            const Json entry = entryOf(m_prompts, active);
            std::optional<QString> custom;
            // A failed validation is caught here so that it ends in the "deleted, choose again"
            // name. Left to the outer handler, it would show the sign-in hint instead.
            try {
                P::validate_auto(active, entry);
                custom = P::auto_name(active, entry);
            } catch (const qo::Error&) {
            }
            name = custom ? *custom : u("삭제됨 · 다시 선택하세요");
        }
        line = u("현재 사용하는 Auto: ") + name;
    } catch (const qo::Error&) {
        line = u(kAutoSignIn);
    }
    const auto key = selected_key();
    const QString selected = key.value_or(QString());
    const bool isAuto =
        selected == u("default") || (key && P::auto_name(selected, entryOf(m_prompts, selected)).has_value());
    // Unloaded (signed out), the store has no Auto of the account to choose.
    m_view->set_use_auto_enabled(isAuto && loaded());
    const bool needed = selected == u("default") && !P::is_modular(entryOf(m_prompts, selected));
    // This notice replaces whichever status line was built above.
    if (needed)
        line = u("이전 형식의 Auto · 구성 · AI 수정에서 모듈형으로 전환하세요");
    m_view->set_auto_status(line);
    m_view->refresh(m_active, selected, needed);
}

void HelpDialog::use_selected_auto()
{
    const auto key = selected_key();
    if (!key || !m_view)
        return;
    const QString title = u("Auto 선택");
    const Json entry = entryOf(m_prompts, *key);
    // Compared exactly, without the trimming that editorUnedited() does, so even an added final
    // newline asks for a save first.
    if (m_view->system_text() != str(entry.value("system", Json())) ||
        m_view->user_text() != str(entry.value("user", Json()))) {
        m_view->message(u("error"), title, u("편집한 내용을 먼저 저장한 뒤 이 Auto를 사용하세요."));
        return;
    }
    try {
        profile_store()->select_auto(*key, m_revision);
    } catch (const qo::Error& error) {
        m_view->message(u("error"), title, error.message());
    }
    // Runs after success and after failure, so the status shows what the store now holds as
    // active.
    refresh_auto_status();
}

void HelpDialog::save_prompt_changes()
{
    const auto key = selected_key();
    if (!key || !m_view) {
        warn(u("프롬프트 모드를 선택하세요."));
        return;
    }
    const QString system = m_view->system_text().trimmed();
    const QString user = rstrip(m_view->user_text());
    if (system.isEmpty() || user.isEmpty()) {
        warn(u("System/User 프롬프트를 모두 입력하세요."));
        return;
    }
    // The default entry is not saved as text: the assistant opens instead, and
    // persist_prompt_values would refuse this key.
    if (*key == u("default")) {
        open_prompt_assistant();
        return;
    }
    try {
        persist_prompt_values(*key, system, user, u("프롬프트 저장"));
    } catch (const std::exception& error) {
        m_view->message(u("error"), m_title, u("저장 실패:\n") + QString::fromUtf8(error.what()));
        refresh_auto_status();
        return;
    }
    refresh_auto_status();
    m_view->message(u("info"), m_title, u("이 PC에 저장되었습니다. 서버 반영 상태는 공식본 비교 · 계정에서 확인할 수 있습니다."));
}

// Changes one entry in the store's latest pack and writes the whole pack. Starting from the latest
// pack keeps changes made elsewhere to other prompts, which an older held copy would overwrite.
void HelpDialog::persist_prompt_values(const QString& key, const QString& system, const QString& user,
                                       const QString& reason)
{
    Json latest;
    try {
        latest = profile_store()->runtime_snapshot().value("effective", Json::object());
    } catch (const P::PromptConflict&) {
        latest = Json::object();
    }
    // After a conflict or an empty answer the pack already held stays the starting point.
    if (latest.is_object() && !latest.empty())
        m_prompts = latest;
    if (key == u("default"))
        throw InvalidValueError(u("기본 Auto는 구성 · AI 수정에서 모듈로 변경하세요."));
    // The edit goes into a copy: the held pack changes only once the store has it.
    Json pack = m_prompts;
    // Indexing adds a null entry for an unknown key, but only to the copy, and the finished entry
    // replaces it below.
    Json entry = pack[toStd(key)].is_object() ? pack[toStd(key)] : Json::object();
    const QString newSystem = system.trimmed();
    const QString newUser = rstrip(user);
    // The texts of a modular entry are generated from its modules, so an edit to them is refused.
    // Texts that match the stored ones after trimming return quietly with nothing written.
    if (P::is_modular(entry)) {
        if (newSystem != str(entry.value("system", Json())).trimmed() ||
            newUser != rstrip(str(entry.value("user", Json()))))
            throw InvalidValueError(
                u("모듈형 Auto는 선택 항목 AI 수정에서 변경하세요. 총 프롬프트는 모듈에서 생성됩니다."));
        return;
    }
    // Checked again here because apply_checked_prompt_revision comes straight to this method
    // without the checks in save_prompt_changes.
    if (newSystem.isEmpty() || newUser.isEmpty())
        throw InvalidValueError(u("System/User 프롬프트를 모두 입력하세요."));
    entry["system"] = toStd(newSystem);
    entry["user"] = toStd(newUser);
    pack[toStd(key)] = entry;
    write_prompts_file(pack, reason);
}

void HelpDialog::apply_checked_prompt_revision(const QString& mode, const QString& system, const QString& user,
                                               const std::optional<QString>& revision)
{
    const Json snap = snapshot();
    // The tested revision must still be the store's current one, and this is checked before
    // anything changes. A missing revision counts as empty and matches only a store that reports
    // no current revision.
    if (str(json::member(snap, "current")) != revision.value_or(QString()))
        throw P::PromptConflict(u("시험 중 적용본이 변경되었습니다. 최신 프롬프트에서 다시 시험하세요."));
    // The save that follows passes this revision to the store, so a change that lands after the
    // check above is still compared against the tested one.
    m_revision = revision;
    if (!m_promptKeys.contains(mode))
        throw InvalidValueError(u("알 수 없는 프롬프트 모드입니다: ") + mode);
    persist_prompt_values(mode, system, user, u("AI로 수정 적용"));
    // Selects the mode in the rebuilt list before its text is loaded, so the picker and the editor
    // name the same entry.
    refresh_prompt_options(mode);
    load_prompt_into_editor(mode);
}

QString HelpDialog::export_path()
{
    const auto store = profile_store();
    // A store without an identity uses the base folder, any other its own data folder.
    // prompt_backup_dir() chooses the same way, so the export and its backups belong to the same
    // account.
    const QString folder = store->identity().is_null() ? m_baseDir : store->data_dir();
    return QDir(folder).filePath(u("prompts.yaml"));
}

QString HelpDialog::prompt_backup_dir()
{
    const auto store = profile_store();
    return P::backup_folder(store->identity().is_null() ? m_baseDir : store->data_dir());
}

Json HelpDialog::current_prompt_pack()
{
    const Json pack = snapshot().value("effective", Json::object());
    return pack.is_object() ? pack : Json::object();
}

// Saves a whole pack in a fixed order: recovery copy, export check, store, export file, version
// record, signal. Returns what preserve_current gave for the replaced pack, or nothing when there
// was no pack to keep or a restore would change nothing.
std::optional<QString> HelpDialog::write_prompts_file(const Json& prompts, const QString& reason, bool restoring)
{
    const QString path = export_path();
    // The text is built before anything is changed, so a pack that cannot be dumped stops the save
    // at no cost.
    const QByteArray text = QByteArray("# Prompts for Text Extraction and Formatting\n\n") + yaml::dump(prompts);
    const Json before = current_prompt_pack();
    if (restoring && sameTexts(before, prompts))
        return std::nullopt;
    const QString folder = prompt_backup_dir();
    std::optional<QString> recovery;
    if (!before.empty())
        recovery = P::preserve_current(folder, before);
    // Has to run before the store is written: a refusal thrown here leaves the store, the export
    // and the held pack as they were.
    guardExport(folder, before);
    // The returned revision becomes the one expected at the next save. If the store throws,
    // neither m_revision nor m_prompts changes.
    m_revision = profile_store()->save_personal(prompts, m_revision);
    m_prompts = prompts;

    // The store already holds the new prompts here, so a write error concerns the export file
    // alone.
    try {
        durable::write_file(path, text);
    } catch (const durable::WriteError& e) {
        throw OsError(u("prompts.yaml 파일을 저장하지 못했습니다: ") + QDir::toNativeSeparators(path) + u("\n") +
                          qt_error_string(e.errnoValue()),
                      e.errnoValue());
    }
    // Remembers our own write, so the next save does not take it for someone else's change.
    m_exportSeen = digestOf(text);
    // A restore adds no version record. Otherwise the pack is read back from the store, so the
    // record holds what the store returns rather than what was passed in.
    if (!restoring) {
        try {
            P::record_version(folder, current_prompt_pack(), reason);
        } catch (const std::exception& cause) {
            QO_LOG_WARNING(QStringLiteral("prompt version record failed: %1").arg(QString::fromUtf8(cause.what())));
            throw qo::Error(u("프롬프트는 저장됐지만 버전 기록을 보관하지 못했습니다."));
        }
    }
    Q_EMIT written();
    return recovery;
}

void HelpDialog::noteExport() { m_exportSeen = digestOf(exportBytes(export_path())); }

// The export is about to be replaced: whatever another process or a person
// left in it is kept as a recovery copy first, and a rewrite since the
// expected revision was taken refuses the save as a moved store revision does.
void HelpDialog::guardExport(const QString& folder, const Json& before)
{
    // Without a readable export there is nothing to keep and nothing to compare, so the save goes
    // on.
    const auto bytes = exportBytes(export_path());
    if (!bytes)
        return;
    Json onDisk;
    try {
        onDisk = yaml::load(*bytes);
    } catch (const std::exception&) {
    }
    // A failed parse leaves onDisk null and lands here as well. Both branches keep their copy
    // before the check below can throw, so the foreign content is preserved even when the save is
    // refused.
    if (!onDisk.is_object() || onDisk.empty()) {
        // A hand edit that no longer parses is kept as it stands.
        if (!bytes->trimmed().isEmpty())
            P::preserve_unreadable(folder, *bytes);
    } else if (!sameTexts(onDisk, before)) {
        P::preserve_current(folder, onDisk);
    }
    // Skipped while no baseline has been taken. If the export was absent at loading, the baseline
    // is an empty array, so a file that has appeared since differs from it and refuses the save.
    if (m_exportSeen && digestOf(bytes) != *m_exportSeen)
        throw P::PromptConflict(u("다른 창 또는 PC의 변경이 반영되었습니다. 최신 내용을 다시 열어 수정하세요."));
}

} // namespace qo::ui::prompts
