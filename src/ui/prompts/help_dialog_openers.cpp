// The prompt-editing controller's openers: the prompt forms, the assistant,
// the version restore and comparison windows, and what they write back.
#include "ui/prompts/help_dialog.h"
#include "ui/prompts/help_dialog_parts.h"

#include "core/assistant_runner/module_trials.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_purposes.h"
#include "core/prompts/store_binding.h"
#include "core/prompts/text_util.h"
#include "ui/prompt_compare/prompt_comparison_dialog.h"
#include "ui/prompt_forms/auto_prompt_dialog.h"
#include "ui/prompt_forms/custom_auto_dialog.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/prompt_forms/purpose_dialog.h"
#include "ui/prompts/auto_migration_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "utils/model_choice.h"

#include <QTimer>

namespace qo::ui::prompts {

namespace P = qo::prompts;

using namespace help_parts;

namespace {

using qo::prompts::text::str;

// The editor a form or window answers to; a closed one refuses the answer.
HelpDialog& liveEditor(const QPointer<HelpDialog>& editor)
{
    // The QPointer turns null once the controller is destroyed. Throwing here means callers can
    // use the returned reference without a check of their own, and the refusal travels back
    // through the form or window that made the call.
    if (!editor)
        throw qo::Error(u("프롬프트 편집 화면이 닫혔습니다. 다시 열어 주세요."));
    return *editor;
}

} // namespace

// One editing session of the module composition, shared through shared_ptr by the selection form's
// host, the assistant's host and the handler for the form's destruction. Any of these may outlive
// the others, so the windows are held only as QPointers and must be tested before use.
struct HelpDialog::CompositionSession {
    // The store revision the session was opened on; persist_composition refuses to write if the
    // store has moved past it.
    QString revision;
    Json entry;
    QPointer<QWidget> dialog;
    // Null until the assistant is first opened and again after it closes; editComposition uses
    // this to choose between resuming and opening.
    QPointer<QWidget> assistant;
    // The module state with the selection last handed to the assistant. A candidate is checked
    // against this value, so it has to be updated before the assistant is given a new scope.
    Json frozen;
    // Set only after a candidate has been written, so that closing the assistant then closes the
    // selection form too instead of bringing it back.
    bool applied = false;
};

// What one prompt form hands back, for the controller to check and write.
// The form owns its host as a Qt child, so the host lives as long as the form
// and outlives the controller when the form does; a call that comes after the
// controller closed is refused. What a form never calls does nothing.
class HelpDialog::FormHost : public QObject, public prompt_forms::PromptFormHost {
public:
    explicit FormHost(HelpDialog* editor) : m_editor(editor) {}

    void continue_purpose(const QString&, const QString&, const std::optional<QString>&) override {}
    void save_composition(const QStringList&) override {}
    void edit_composition(const QStringList&) override {}
    void save_custom_auto(const QString&, const Json&) override {}

    // Called on a host just released from its unique_ptr: the form it
    // answers takes it over.
    void adopt(QWidget* form) { setParent(form); }

protected:
    QPointer<HelpDialog> m_editor;
};

// The purpose form: its answer drafts the purpose from the pack it opened on.
class HelpDialog::PurposeFormHost final : public FormHost {
public:
    // The revision and the pack must come from the same snapshot: the draft is built from the
    // pack, and the revision later proves that the store still holds it.
    PurposeFormHost(HelpDialog* editor, QString opening, Json pack)
        : FormHost(editor), m_opening(std::move(opening)), m_pack(std::move(pack))
    {
    }
    void continue_purpose(const QString& name, const QString& purpose, const std::optional<QString>& base) override
    {
        liveEditor(m_editor).begin_purpose(m_opening, m_pack, name, purpose, base);
    }

private:
    const QString m_opening;
    const Json m_pack;
};

// The custom Auto editor: registers the Auto against the revision it opened
// on, and drops an assessment once the store is no longer the signed-in account's.
class HelpDialog::CustomAutoFormHost final : public FormHost {
public:
    // The revision is copied when the form opens, so a later reload in the controller does not
    // change what the Auto is checked against.
    CustomAutoFormHost(HelpDialog* editor, QString opening) : FormHost(editor), m_opening(std::move(opening)) {}
    void save_custom_auto(const QString& name, const Json& assessment) override
    {
        liveEditor(m_editor).save_custom_auto(m_opening, name, assessment);
    }
    bool account_current() override
    {
        // Without a controller, an open store or a bound identity there is nothing to compare, so
        // the assessment is kept. A closed controller is still refused at saving, where liveEditor
        // throws.
        if (!m_editor || !m_editor->m_store || m_editor->m_store->identity().is_null())
            return true;
        try {
            // assert_identity reports a mismatch by throwing; the catch below turns that into the
            // plain false the form expects.
            P::assert_identity(m_editor->m_store->identity());
            return true;
        } catch (const qo::Error&) {
            return false;
        }
    }

private:
    const QString m_opening;
};

// The Auto composition editor: saves a selection or hands it to the assistant.
class HelpDialog::CompositionFormHost final : public FormHost {
public:
    CompositionFormHost(HelpDialog* editor, std::shared_ptr<CompositionSession> session)
        : FormHost(editor), m_session(std::move(session))
    {
    }
    void save_composition(const QStringList& selected) override
    {
        // The selection is applied to the module state the session opened with, not to whatever
        // the store holds now; persist_composition then rejects the save if the session's revision
        // is no longer current.
        liveEditor(m_editor).persist_composition(m_session->revision,
                                                 P::with_selection(m_session->entry[P::AUTO_MODULES_KEY], selected),
                                                 m_session->entry, u("Auto 모듈 구성 저장"));
    }
    void edit_composition(const QStringList& selected) override
    {
        // Unlike saving, this writes nothing, so a closed controller makes it a no-op rather than
        // an error.
        if (m_editor)
            m_editor->editComposition(m_session, selected);
    }

private:
    const std::shared_ptr<CompositionSession> m_session;
};

// ---- openers ---------------------------------------------------------------------

qo::settings::Settings HelpDialog::assistantSettings() const
{
    // The model is read from the base directory on each call and laid over m_settings, so each
    // request carries the model chosen at that moment.
    return m_settings.with_model(models::read_model(m_baseDir));
}

// Maps each prompt key to the sorted names of its fields, without their contents. An entry holding
// user and system becomes ["system", "user"]; pack values that are not objects are left out.
Json HelpDialog::inventory() const
{
    Json out = Json::object();
    for (auto it = m_prompts.begin(); it != m_prompts.end(); ++it) {
        if (!it.value().is_object())
            continue;
        QStringList fields;
        for (auto f = it.value().begin(); f != it.value().end(); ++f)
            fields << toQ(f.key());
        fields.sort();
        out[it.key()] = json::stringArray(fields);
    }
    return out;
}

// Describes to the assistant how one mode relates to the official prompts. The baseline field has
// three outcomes: null when the baseline lacks the key, the marker "same_as_current" when its
// texts equal the effective ones, and otherwise the whole baseline entry.
Json HelpDialog::promptProfile(const Json& snap, const QString& key) const
{
    const std::string k = toStd(key);
    const Json& baseline = snap.value("baseline", Json());
    const Json& effective = snap.value("effective", Json());
    Json baselineMode;
    if (baseline.is_object() && baseline.contains(k)) {
        baselineMode = baseline[k];
        // The marker replaces the entry so that identical texts are not sent twice.
        if (effective.is_object() && effective.contains(k) && sameTexts(effective[k], baselineMode))
            baselineMode = "same_as_current";
    }
    const Json& conflicts = snap.value("conflicts", Json());
    // Updates count as pending only when conflicts is a non-empty array; a missing value or an
    // empty array gives false.
    return Json{{"target", "personal_revision_only"},
                {"base_official_id", snap.value("base", Json())},
                {"applied_revision_id", snap.value("current", Json())},
                {"official_updates_pending", conflicts.is_array() && !conflicts.empty()},
                {"baseline_official_mode", baselineMode}};
}

// Only the current revision is taken from the snapshot here. The pack is read again at saving,
// when this revision decides whether the form's answer may still be written.
void HelpDialog::open_custom_auto()
{
    QString opening;
    try {
        opening = str(json::member(snapshot(), "current"));
    } catch (const qo::Error& error) {
        warn(error.message());
        return;
    }
    // The unique_ptr owns the host until the dialog exists, so a throw while opening frees it.
    // After release the dialog is its Qt parent and deletes it; keeping both owners would delete
    // it twice.
    auto host = std::make_unique<CustomAutoFormHost>(this, opening);
    QWidget* dialog = prompt_forms::open_custom_auto_dialog(m_window, *host);
    host.release()->adopt(dialog);
}

// Registers the assessed Auto in a fresh pack. If the form opened on revision A and the store is
// now at B, it throws PromptConflict before anything is written, so the other change is not
// overwritten.
void HelpDialog::save_custom_auto(const QString& opening, const QString& name, const Json& assessment)
{
    const Json fresh = snapshot();
    if (str(json::member(fresh, "current")) != opening)
        throw P::PromptConflict(u("작성 중 프롬프트가 변경되었습니다. 최신 내용을 다시 열어 주세요."));
    const P::RegisteredAuto added = P::register_auto(json::member(fresh, "effective"), name, assessment);
    // The write goes out under m_revision, so it is set to the revision just confirmed, and
    // noteExport records the export that belongs to it. Both must come before write_prompts_file;
    // otherwise the save would be checked against whatever the editor loaded earlier.
    m_revision = opening;
    noteExport();
    write_prompts_file(added.pack, u("새 Auto 추가"));
    // The option list is rebuilt first because the new key was not in it; only then is the entry
    // loaded into the editor.
    refresh_prompt_options(added.key);
    load_prompt_into_editor(added.key);
}

// Gives up before reading the store when the host has no assistant, since the form's answer can
// only continue there. The form gets the revision and pack of a single snapshot.
void HelpDialog::open_add_purpose()
{
    if (!m_windows->has_prompt_assistant())
        return;
    Json snap;
    try {
        snap = snapshot();
    } catch (const qo::Error& error) {
        warn(error.message());
        return;
    }
    const QString opening = str(json::member(snap, "current"));
    const Json pack = json::member(snap, "effective");
    QList<std::pair<QString, QString>> bases;
    // Offers only ordinary modes as a base: the default Auto, custom Autos (a key such as
    // auto_custom_x matches the prefix) and hidden modes are skipped.
    for (const auto& [label, key] : m_options)
        if (key != u("default") && !key.startsWith(u("auto_custom_")) && !hidden_help_mode_keys().contains(key))
            bases.append({label, key});
    auto host = std::make_unique<PurposeFormHost>(this, opening, pack);
    QWidget* form = prompt_forms::open_purpose_form(m_window, bases, *host);
    host.release()->adopt(form);
}

// Turns the form's answer into a draft and hands it to the assistant without writing to the store.
// The draft's key, its entry and the opening revision travel in the assistant's host and come back
// through apply_purpose.
void HelpDialog::begin_purpose(const QString& opening, const Json& openingPack, const QString& name,
                               const QString& purpose, const std::optional<QString>& baseKey)
{
    // The second member of each row is the mode's display name; these are passed along as reserved
    // names for the draft.
    QStringList reserved;
    for (const auto& row : prompt_mode_names())
        reserved << row.second;
    const P::PurposeDraft draft = P::draft_purpose(openingPack, name, purpose, baseKey, reserved);
    // Falls back to the typed name, trimmed, when the drafted entry yields no purpose name.
    const QString shownName = P::purpose_name(draft.key, draft.entry).value_or(name.trimmed());
    AssistantRequest request;
    request.mode_id = draft.key;
    request.mode_name = shownName;
    request.system = str(draft.entry.value("system", Json()));
    request.user = str(draft.entry.value("user", Json()));
    request.context = draft.entry;
    // The new key is not in m_prompts yet, so inventory() would miss it; the request lists just
    // the draft and its two text fields.
    request.inventory = Json{{toStd(draft.key), Json::array({"system", "user"})}};
    request.settings = assistantSettings();
    request.instruction = u("의료진용 새 용처 ‘%1’의 프롬프트를 작성하세요.\n").arg(shownName) + purpose + u("\n") +
                          u("기반 문서의 고유 목적은 새 용처에 맞게 바꾸고, 원문 근거와 의학용어를 보존하세요.");
    // The new purpose is stored only when the assistant applies, over the
    // store revision the form opened on.
    class Host : public assistant::AssistantHost {
    public:
        Host(HelpDialog* editor, QString opening, QString key, Json entry)
            : m_editor(editor), m_opening(std::move(opening)), m_key(std::move(key)), m_entry(std::move(entry))
        {
        }
        void apply(const QString& mode, const qo::assistant::PromptRevision& revision) override
        {
            // The assistant's mode is passed on next to the drafted key so that apply_purpose can
            // compare the two.
            liveEditor(m_editor).apply_purpose(m_opening, m_key, m_entry, mode, revision.system, revision.user);
        }

    private:
        QPointer<HelpDialog> m_editor;
        const QString m_opening;
        const QString m_key;
        const Json m_entry;
    };
    request.host = std::make_shared<Host>(this, opening, draft.key, draft.entry);
    m_windows->open_prompt_assistant(m_window, std::move(request));
}

// Stores a finished purpose. The identifier is checked first, then the revision, and only then is
// the entry registered in the fresh pack with the assistant's texts; a failure at any of these
// leaves the store as it was.
void HelpDialog::apply_purpose(const QString& opening, const QString& key, const Json& entry, const QString& mode,
                               const QString& system, const QString& user)
{
    if (mode != key)
        throw InvalidValueError(u("새 용처의 식별자가 변경되었습니다."));
    const Json fresh = snapshot();
    if (str(json::member(fresh, "current")) != opening)
        throw P::PromptConflict(u("용처 작성 중 적용본이 변경되었습니다. 최신 프롬프트에서 다시 작성하세요."));
    const Json pack = P::register_purpose(json::member(fresh, "effective"), key, entry, system, user);
    // Same order as in save_custom_auto: expected revision, export digest, then the write.
    m_revision = opening;
    noteExport();
    write_prompts_file(pack, u("새 용처 추가"));
    refresh_prompt_options(key);
    load_prompt_into_editor(key);
}

// Builds the request for the selected mode and lists the other usable modes as options. The
// request's own texts come from the panel, including unsaved edits, while the options carry the
// stored texts. It returns nothing without a selection or a view, and a failed snapshot throws to
// the caller.
std::optional<AssistantRequest> HelpDialog::prompt_assistant_request()
{
    const auto key = selected_key();
    if (!key || !m_view)
        return std::nullopt;
    const Json snap = snapshot();
    const Json& pack = json::member(snap, "effective");
    // The system text is trimmed at both ends but the user text only at its end, so leading spaces
    // or line breaks in the user text survive.
    const QString editorSystem = m_view->system_text().trimmed();
    const QString editorUser = rstrip(m_view->user_text());
    AssistantRequest request;
    for (const auto& [label, k] : m_options) {
        if (k == u("default"))
            continue;
        const Json& entry = pack.value(toStd(k), Json());
        // Both texts must be strings, because the option below reads them directly; incomplete
        // entries are not offered.
        if (!entry.is_object() || !entry.value("system", Json()).is_string() || !entry.value("user", Json()).is_string())
            continue;
        AssistantModeOption option{k, label, str(entry["system"]), str(entry["user"]), entry};
        option.context["prompt_profile"] = promptProfile(snap, k);
        if (P::auto_name(k, entry)) {
            // For the custom Auto being edited, the extra context is built from the panel's texts
            // so that it matches what the assistant will revise; other custom Autos use their
            // stored texts.
            const Json extra = k == *key ? custom_auto_edit_context(editorSystem, editorUser)
                                         : custom_auto_edit_context(option.system, option.user);
            for (auto it = extra.begin(); it != extra.end(); ++it)
                option.context[it.key()] = it.value();
        }
        request.options.append(option);
    }
    request.mode_id = *key;
    request.mode_name = label_of(*key);
    request.system = editorSystem;
    request.user = editorUser;
    // The context stays at its default when the selected mode was skipped above, as happens for
    // the default Auto or an incomplete entry.
    for (const auto& option : request.options)
        if (option.key == *key)
            request.context = option.context;
    request.inventory = inventory();
    request.settings = assistantSettings();
    // Applies only over the store revision the editor had loaded.
    class Host : public assistant::AssistantHost {
    public:
        Host(HelpDialog* editor, std::optional<QString> revision) : m_editor(editor), m_revision(std::move(revision)) {}
        void apply(const QString& mode, const qo::assistant::PromptRevision& revision) override
        {
            liveEditor(m_editor).apply_checked_prompt_revision(mode, revision.system, revision.user, m_revision);
        }

    private:
        QPointer<HelpDialog> m_editor;
        const std::optional<QString> m_revision;
    };
    // Passes the revision the editor loaded, not the one in the snapshot above. The host keeps its
    // own copy, so reloading the editor while the assistant is open does not shift what its answer
    // is checked against.
    request.host = std::make_shared<Host>(this, m_revision);
    return request;
}

// Chooses among three routes. Any mode but the default Auto goes straight to the assistant; the
// default Auto opens the module selection form if its entry is recognised as official, and
// otherwise the migration review.
void HelpDialog::open_prompt_assistant()
{
    const auto key = selected_key();
    if (!key || !m_view) {
        warn(u("프롬프트 모드를 선택하세요."));
        return;
    }
    // Text made only of whitespace counts as empty, by the same trimming the request applies.
    if (m_view->system_text().trimmed().isEmpty() || rstrip(m_view->user_text()).isEmpty()) {
        warn(u("System/User 프롬프트를 모두 입력하세요."));
        return;
    }
    try {
        if (*key != u("default")) {
            if (!m_windows->has_prompt_assistant())
                return;
            if (auto request = prompt_assistant_request())
                m_windows->open_prompt_assistant(m_window, std::move(*request));
            return;
        }
        const Json snap = snapshot();
        // The texts in the panel belong to the loaded revision, so they must not be combined with
        // a newer snapshot. Nothing is compared when no revision has been loaded.
        if (m_revision && str(json::member(snap, "current")) != *m_revision) {
            warn(u("편집 중 적용본이 변경되었습니다. 최신 프롬프트를 다시 열어 주세요."));
            return;
        }
        Json entry = m_prompts.value("default", Json::object());
        const QString system = m_view->system_text();
        const QString user = m_view->user_text();
        // Differences in outer whitespace alone do not count as an edit: stored "abc" against
        // "abc" plus a line break keeps the stored entry exactly. A real edit puts both panel
        // texts, untrimmed, into this local copy; m_prompts is not touched.
        if (system.trimmed() != str(entry.value("system", Json())).trimmed() ||
            rstrip(user) != rstrip(str(entry.value("user", Json())))) {
            entry["system"] = toStd(system);
            entry["user"] = toStd(user);
        }
        const Json& baseline = snap.value("baseline", Json());
        const Json baselineDefault = baseline.is_object() ? baseline.value("default", Json::object()) : Json::object();
        const QString routing = str(m_prompts.value("specimen_routing", Json()));
        const QString baselineRouting = baseline.is_object() ? str(baseline.value("specimen_routing", Json())) : QString();
        std::optional<Json> official;
        try {
            // Three results are possible: an entry to open as modules, no value, which leads to
            // the migration review, or an error, which is shown and stops here.
            official = P::official_entry(entry, baselineDefault, routing, baselineRouting);
        } catch (const qo::Error& error) {
            warn(error.message());
            return;
        }
        if (official)
            openModularAuto(*official, snap);
        else
            reviewAutoMigration(snap);
    } catch (const qo::Error& error) {
        warn(error.message());
    }
}

// Opens the selection form on a new session. The session takes its revision from the same snapshot
// the caller checked, so a later save is measured against what the user saw.
void HelpDialog::openModularAuto(const Json& entry, const Json& snap)
{
    auto session = std::make_shared<CompositionSession>();
    session->revision = str(json::member(snap, "current"));
    session->entry = entry;
    // True when the stored default Auto has no module state yet, so the state the form works on
    // exists only in the entry passed in.
    const bool pending = !m_prompts.value("default", Json::object()).contains(P::AUTO_MODULES_KEY);
    auto host = std::make_unique<CompositionFormHost>(this, session);
    prompt_forms::AutoPromptDialog* dialog =
        prompt_forms::open_auto_prompt_dialog(m_window, entry, host.get(), false, pending);
    host.release()->adopt(dialog);
    session->dialog = dialog;
    // Editing selected modules needs the assistant; without one the form can still save a
    // selection.
    dialog->edit_button()->setEnabled(m_windows->has_prompt_assistant());
    PromptWindowHost* windows = m_windows;
    QPointer<HelpDialog> self(this);
    // When the form goes away, its assistant has no selection to return to and is closed as well.
    // The raw windows pointer may refer to the controller's own host, so it is used only while the
    // controller is alive.
    QObject::connect(dialog, &QObject::destroyed, [session, windows, self] {
        if (self && session->assistant)
            windows->close_prompt_assistant(session->assistant);
    });
}

// Hands the chosen modules to the assistant. The first call opens it; later calls during the same
// session give the open assistant the new scope, so its earlier work is kept.
void HelpDialog::editComposition(const std::shared_ptr<CompositionSession>& session, const QStringList& selected)
{
    session->frozen = P::with_selection(session->entry[P::AUTO_MODULES_KEY], selected);
    const Json draft = P::prompt_data(session->frozen, session->entry);
    if (session->assistant) {
        m_windows->resume_module_scope(session->assistant, draft);
        return;
    }
    // Stores a tested revision of the selection. Back keeps the assistant
    // (its photos, request and trials) for the next "선택 항목 AI 수정"; only
    // its closing forgets it.
    class Host : public assistant::AssistantHost {
    public:
        Host(HelpDialog* editor, std::shared_ptr<CompositionSession> session)
            : m_editor(editor), m_session(std::move(session))
        {
        }
        void apply(const QString&, const qo::assistant::PromptRevision& candidate) override
        {
            HelpDialog& editor = liveEditor(m_editor);
            // A candidate must fit the selection most recently frozen and carry a module state,
            // because that state, rather than plain texts, is what gets stored.
            if (!qo::assistant::modular::valid_revision(m_session->frozen, candidate) || !candidate.module_state)
                throw InvalidValueError(u("시험한 모듈 수정안과 선택 범위가 다릅니다."));
            editor.persist_composition(m_session->revision, *candidate.module_state, m_session->entry,
                                       u("AI 모듈 수정·선택 구성 적용"));
            // Reached only if the write did not throw; after a conflict the flag stays false and
            // closing the assistant brings the selection form back.
            m_session->applied = true;
        }
        bool has_selection() const override { return true; }
        void back_to_selection() override { showEditor(); }
        void closed() override
        {
            // Cleared before the form is closed, so that if closing destroys the form, its
            // destroyed handler finds no assistant and does not try to close this one again.
            m_session->assistant = nullptr;
            if (m_session->applied && m_session->dialog)
                m_session->dialog->close();
            else
                showEditor();
        }

    private:
        void showEditor() const
        {
            // The form may have been closed while the assistant was open; then there is nothing to
            // bring back.
            if (!m_session->dialog)
                return;
            m_session->dialog->show();
            m_session->dialog->raise();
            m_session->dialog->activateWindow();
        }

        QPointer<HelpDialog> m_editor;
        const std::shared_ptr<CompositionSession> m_session;
    };
    AssistantRequest request;
    request.mode_id = u("default");
    request.mode_name = u("선택 항목 AI 수정");
    request.system = str(draft.value("system", Json()));
    request.user = str(draft.value("user", Json()));
    request.context = draft;
    request.settings = assistantSettings();
    request.host = std::make_shared<Host>(this, session);
    session->assistant = m_windows->open_prompt_assistant(m_window, std::move(request));
}

// Writes a module state as the default Auto, for both the selection form and the assistant. Only
// the default entry of the fresh pack is replaced, so the other modes keep their stored contents.
void HelpDialog::persist_composition(const QString& revision, const Json& state, const Json& entry,
                                     const QString& reason)
{
    const Json fresh = snapshot();
    if (str(json::member(fresh, "current")) != revision)
        throw P::PromptConflict(u("편집 중 적용본이 변경되었습니다. 최신 구성에서 다시 시험하세요."));
    Json pack = json::member(fresh, "effective");
    pack["default"] = P::prompt_data(state, entry);
    m_revision = revision;
    noteExport();
    try {
        write_prompts_file(pack, reason);
    } catch (const OsError&) {
        // An OsError can come after the store was already saved, when only the YAML export failed.
        // Reading the pack back tells the cases apart: matching texts mean the save took effect,
        // so a warning is enough and the editor is refreshed; otherwise the error goes on to the
        // caller.
        if (!sameTexts(current_prompt_pack(), pack))
            throw;
        warn(u("구성과 수정안은 저장됐습니다. 별도 YAML 파일 갱신에 실패했지만 앱에는 저장된 구성이 적용됩니다."));
    }
    refresh_prompt_options(u("default"));
    load_prompt_into_editor(u("default"));
}

// Converts the whole pack before showing anything, so a default Auto that cannot be converted ends
// in a warning and no dialog.
void HelpDialog::reviewAutoMigration(const Json& snap)
{
    Json proposed;
    try {
        proposed = P::converted_pack(json::member(snap, "effective"), P::candidate(json::member(snap, "effective").value("default", Json::object())));
    } catch (const qo::Error& error) {
        warn(error.message());
        return;
    }
    QPointer<HelpDialog> self(this);
    // The snapshot and the proposal are captured by value, so what gets applied is exactly what
    // was compared on screen, even if the controller reloads meanwhile.
    auto* dialog = new AutoMigrationDialog(m_window, json::member(snap, "effective"), proposed, [self, snap, proposed] {
        liveEditor(self).apply_migration(snap, proposed);
    });
    // No pointer to the dialog is kept, so it has to delete itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

// Writes the proposal only if the store is still at the revision it was computed from. The
// proposal is a complete pack, so writing it over a newer revision would undo changes made since.
void HelpDialog::apply_migration(const Json& snap, const Json& proposed)
{
    if (str(json::member(snapshot(), "current")) != str(json::member(snap, "current")))
        throw P::PromptConflict(u("다른 창 또는 기기에서 프롬프트가 바뀌었습니다. 다시 비교하세요."));
    m_revision = str(json::member(snap, "current"));
    noteExport();
    write_prompts_file(proposed, u("이전 Auto를 공식 모듈형으로 전환"));
    refresh_prompt_options(u("default"));
    load_prompt_into_editor(u("default"));
}

// Collects what the restore window needs: the pack in use, the display names, the history rows and
// the selected mode, empty when none is selected. If the current pack cannot be read, the error is
// shown in the panel and no request is made.
std::optional<VersionRestoreRequest> HelpDialog::version_restore_request()
{
    VersionRestoreRequest request;
    try {
        request.current = current_prompt_pack();
    } catch (const qo::Error& error) {
        if (m_view)
            m_view->message(u("error"), m_title, u("현재 프롬프트를 읽지 못했습니다:\n") + error.message());
        return std::nullopt;
    }
    request.names = Json::object();
    for (const auto& [key, name] : prompt_mode_names())
        request.names[toStd(key)] = toStd(name);
    request.rows = P::version_history(prompt_backup_dir(), request.current, request.names);
    request.selected = selected_key().value_or(QString());
    QPointer<HelpDialog> self(this);
    request.restore = [self](const P::Backup& row) {
        liveEditor(self).restore_version(row);
    };
    return request;
}

void HelpDialog::open_prompt_backups()
{
    if (!m_windows->has_version_restore())
        return;
    if (auto request = version_restore_request())
        m_windows->open_version_restore(m_window, std::move(*request));
}

// Puts a saved version back as the whole pack. A row without an object, or one whose texts equal
// the pack in use, changes nothing, so no needless write is made.
void HelpDialog::restore_version(const P::Backup& row)
{
    if (!row.data.is_object() || sameTexts(row.data, current_prompt_pack()))
        return;
    write_prompts_file(row.data, u("버전 복원"), true);
    refresh_prompt_options(std::nullopt);
    const auto key = selected_key();
    // The restored version may lack the mode that is selected, so its texts are loaded only if the
    // key exists there.
    if (key && m_prompts.contains(toStd(*key)))
        load_prompt_into_editor(*key);
    refresh_auto_status();
    const QString text = P::version_label(row) + u("으로 복원했습니다.");
    QPointer<HelpDialog> self(this);
    // The zero timer shows the message from the event loop, after this call has returned to the
    // window that asked for the restore. The view is checked again because the panel may be gone
    // by then.
    QTimer::singleShot(0, this, [self, text] {
        if (self && self->m_view)
            self->m_view->message(u("info"), self->m_title, text);
    });
}

// Shares the controller's store with the comparison window. Its callbacks can arrive after the
// controller has closed, so each tests the QPointer and then does nothing.
void HelpDialog::open_prompt_comparison()
{
    ComparisonOptions options;
    QPointer<HelpDialog> self(this);
    try {
        options.store = profile_store();
    } catch (const qo::Error& error) {
        warn(error.message());
        return;
    }
    options.on_change = [self] {
        if (!self)
            return;
        // A change made in the comparison window alters the store underneath the panel, so both
        // the editor's texts and the Auto status are brought up to date.
        self->reload_unedited_prompt();
        self->refresh_auto_status();
    };
    options.on_edit = [self](const QString& key) {
        if (self)
            self->openAssistantFor(key);
    };
    try {
        qo::ui::prompts::open_prompt_comparison(m_window, std::move(options));
    } catch (const qo::Error& error) {
        warn(error.message());
    }
}

// Runs the assistant button for a mode picked elsewhere. The order matters: open_prompt_assistant
// works from the selected key and the panel's texts, so the mode must be selected and loaded
// first. A key without a label in the list is ignored.
void HelpDialog::openAssistantFor(const QString& key)
{
    const QString label = label_of(key);
    if (label.isEmpty() || !m_view)
        return;
    m_view->set_options(option_labels(), label);
    load_prompt_into_editor(key);
    open_prompt_assistant();
}

} // namespace qo::ui::prompts
