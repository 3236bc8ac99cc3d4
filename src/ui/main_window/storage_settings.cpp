/*
 * Provides the storage card of the settings page and the cards of the records page.
 * StorageSettings holds the user's choices apart from the window's state: select() and pick()
 * change the local copy, update() merges newer snapshots into it without losing unapplied edits,
 * and apply() sends it to the hub as a job. On success the sent values are written into the
 * window's state, so the display agrees with them before the next snapshot. build_record_cards
 * lays its cards out in a grid that follows the width and returns the widgets in a RecordCards
 * struct.
 */
#include "ui/main_window/storage_settings.h"

#include "core/hub/hub_preferences.h"
#include "ui/main_window/main_window.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

namespace qo::ui::main_window {

namespace {

const char kSaveSpecimen[] = "save_specimen";
const char kDocumentSave[] = "document_save";

// Values of another type read as an empty text here and as false in flag(), so callers need no
// type checks of their own on the snapshot.
QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }
bool flag(const Json& value) { return value.is_boolean() && value.get<bool>(); }

QString systemChooser(QWidget* parent, const QString& title, const QString& start)
{
    return QFileDialog::getExistingDirectory(parent, title, start, QFileDialog::ShowDirsOnly);
}

// One replaceable chooser for the whole process. It is returned by reference so that
// set_folder_chooser can assign to it.
FolderChooser& chooser()
{
    static FolderChooser current = &systemChooser;
    return current;
}

void setColor(QLabel* label, const char* color)
{
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(color)));
}

// True if one of the activity flags is set or the jobs object has an entry. update() disables the
// card's controls while this holds, because settings must not change under running work.
bool workRuns(const Json& state)
{
    for (const char* key : {"document_active", "document_submitting", "document_picker_active",
                            "document_retry_pending", "multi_active"}) {
        if (flag(json::member(state, key)))
            return true;
    }
    // An empty object or a value that is not an object means no jobs.
    const Json& jobs = json::member(state, "jobs");
    return jobs.is_object() && !jobs.empty();
}

// The two switches sit at different depths: document_save at the top of the state, save_specimen
// inside storage_config. Any key other than document_save is read as save_specimen.
bool snapshotValue(const Json& state, const QString& key)
{
    if (key == QLatin1String(kDocumentSave))
        return flag(json::member(state, kDocumentSave));
    return flag(json::member(json::member(state, "storage_config"), kSaveSpecimen));
}

} // namespace

// An empty function brings back the system dialog, so the stored chooser can be called without a
// test.
void set_folder_chooser(FolderChooser next) { chooser() = next ? std::move(next) : FolderChooser(&systemChooser); }

QString work_storage_status(const Json& state)
{
    // Tested first: once records are available, neither a configuration problem nor the folder
    // hint is shown.
    if (flag(json::member(state, "work_records_available")))
        return QStringLiteral("이 PC에 보관 · 앱 재실행 후에도 확인");
    // The folder is not the fault while config.yaml cannot be read.
    if (!textOf(json::member(state, "config_problem")).isEmpty())
        return QStringLiteral("현재 실행에서만 유지 · config.yaml을 읽을 수 없어 기록을 남기지 않습니다.");
    return QStringLiteral("현재 실행에서만 유지 · 보관 폴더를 설정하세요.");
}

// The two workflows differ in what a patient save means. For captures the result is delivered
// first and a save error shows up separately; for documents, with the switch on, the work does not
// end until the save has succeeded.
QString workflow_description(bool document, bool enabled)
{
    if (!document) {
        return enabled ? QStringLiteral("추출 결과를 먼저 전달합니다.\n환자별 저장·검증은 별도로 진행합니다. 저장 오류는 저장 "
                                        "상태에서 확인합니다.")
                       : QStringLiteral("추출 결과 전달로 작업을 완료합니다.\n환자별 저장·검증 없이 원본과 추출 결과를 기본 "
                                        "기록에 보관합니다.");
    }
    return enabled ? QStringLiteral("환자별 저장이 성공해야 작업을 종료합니다.\n저장 실패·등록번호 누락 시 캡처를 유지하고, "
                                    "보완 후 다시 제출합니다.")
                   : QStringLiteral("문서 작성이 끝나면 작업을 완료합니다.\n환자별 저장 성공을 종료 조건으로 요구하지 않습니다. "
                                    "결과와 원본은 기본 기록에 남습니다.");
}

// Reads the starting values from the snapshot, builds both cards and the apply row, then lets
// update() fill in the texts.
StorageSettings::StorageSettings(MainWindow& window, QWidget* parent) : QObject(parent), m_hub(window)
{
    const Json& state = window.state();
    m_original = textOf(json::member(json::member(state, "storage_config"), "specimen_dir"));
    // m_original is the stored final folder, while m_folder is the parent shown to the user. Keep
    // them apart: apply() sends one or the other under different keys.
    m_folder = m_original.isEmpty() ? QString() : qo::hub::storage_display_parent(m_original);
    for (const QString& key : {QString::fromLatin1(kSaveSpecimen), QString::fromLatin1(kDocumentSave)}) {
        m_values[key] = snapshotValue(state, key);
        // Equal starting values in m_values and m_last mean that the user has edited nothing yet.
        m_last[key] = m_values[key];
    }
    QVBoxLayout* outer = hub::body_column(parent);

    // Card "기본 작업 기록".
    QWidget* basic = window.card(parent, QStringLiteral("기본 작업 기록"));
    QVBoxLayout* b = hub::body_column(basic);
    m_status = window.label(basic, QStringLiteral("항상 기록"), 9, ui::hub::PURPLE);
    b->addWidget(m_status);
    const QList<std::pair<QString, QString>> items{
        {QStringLiteral("캡처 원본·추출 결과"), QStringLiteral("AUTO·단일·다중 캡처의 이미지와 결과 텍스트")},
        {QStringLiteral("문서 작성 원본·결과"), QStringLiteral("기록지 작성에 사용한 이미지와 최종 작성 결과")}};
    for (const auto& [title, line] : items) {
        b->addWidget(window.label(basic, title, 10, ui::hub::INK, true));
        b->addWidget(window.label(basic, line, 9, ui::hub::MUTED));
    }
    b->addSpacing(12);
    b->addWidget(window.label(basic, QStringLiteral("환자 등록번호가 없어도 보관합니다. 기록에서 검색·복사·원본 확인을 할 수 있습니다."),
                           9, ui::hub::MUTED));
    b->addSpacing(16);
    b->addWidget(window.label(basic, QStringLiteral("기본 데이터 폴더"), 10, ui::hub::INK, true));
    auto* folderRow = new QHBoxLayout;
    m_folderLabel = window.label(basic, QString(), 10, ui::hub::INK);
    m_folderLabel->setObjectName(QStringLiteral("storageFolder"));
    folderRow->addWidget(m_folderLabel, 1);
    hub::Button* change = window.button(basic, QStringLiteral("폴더 변경"), [this] { choose(); });
    change->setObjectName(QStringLiteral("storageChoose"));
    folderRow->addWidget(change);
    // Controls in this list are switched on and off together by update(); a new control that
    // changes settings belongs here too.
    m_controls.push_back(change);
    b->addLayout(folderRow);
    b->addWidget(window.label(basic, QStringLiteral("변경 이후 작업부터 적용합니다. 기존 자료는 이동하지 않습니다."), 9,
                           ui::hub::MUTED));

    // Card "환자별 저장 적용".
    QWidget* patient = window.card(parent, QStringLiteral("환자별 저장 적용"));
    QVBoxLayout* p = hub::body_column(patient);
    p->addWidget(window.label(patient, QStringLiteral("AUTO와 기록지 설정은 서로 독립적입니다."), 9, ui::hub::MUTED));
    const QList<std::pair<QString, QString>> switches{
        {QString::fromLatin1(kSaveSpecimen), QStringLiteral("AUTO · 단일·다중 캡처")},
        {QString::fromLatin1(kDocumentSave), QStringLiteral("기록지 · 문서 작성")}};
    for (const auto& [key, title] : switches) {
        p->addSpacing(8);
        p->addWidget(window.label(patient, title, 11, ui::hub::INK, true));
        auto* row = new QHBoxLayout;
        // The click handlers run long after the local list is gone, so they capture a copy of the
        // key. A structured binding also cannot be captured directly before C++20.
        const QString k = key;
        hub::Button* off = window.button(patient, QStringLiteral("기본 기록만"), [this, k] { select(k, false); });
        hub::Button* on = window.button(patient, QStringLiteral("환자별 저장까지"), [this, k] { select(k, true); });
        off->setObjectName(key + QStringLiteral("_off"));
        on->setObjectName(key + QStringLiteral("_on"));
        row->addWidget(off, 1);
        row->addWidget(on, 1);
        p->addLayout(row);
        // Off comes first and on second; paint() relies on this order.
        m_choiceButtons[key] = {off, on};
        m_controls.push_back(off);
        m_controls.push_back(on);
        QLabel* description = window.label(patient, QString(), 9, ui::hub::MUTED);
        description->setObjectName(key + QStringLiteral("_description"));
        m_descriptions[key] = description;
        p->addWidget(description);
    }
    p->addSpacing(8);
    p->addWidget(window.label(patient, QStringLiteral("진행 중인 캡처·기록지·저장 작업을 마친 뒤 설정을 변경할 수 있습니다."), 9,
                           ui::hub::MUTED));
    m_destination = window.label(patient, QString(), 9, ui::hub::MUTED);
    m_destination->setObjectName(QStringLiteral("storageDestination"));
    p->addWidget(m_destination);

    // The apply row on the page background.
    auto* applyRow = new QHBoxLayout;
    m_note = window.label(parent, QString(), 9, ui::hub::MUTED);
    m_note->setObjectName(QStringLiteral("storageNote"));
    applyRow->addWidget(m_note, 1);
    hub::Button* applyButton = window.button(parent, QStringLiteral("저장 설정 적용"), [this] { apply(); }, true);
    applyButton->setObjectName(QStringLiteral("storageApply"));
    applyRow->addWidget(applyButton);
    m_controls.push_back(applyButton);
    outer->addLayout(applyRow);
    // Must come last, since it writes to the status, folder, destination and description labels
    // created above.
    update();
}

void StorageSettings::setNote(const QString& text, const char* color)
{
    m_note->setText(text);
    setColor(m_note, color);
}

void StorageSettings::select(const QString& key, bool value)
{
    // A local edit until apply() is pressed. It survives refreshes as long as it differs from
    // m_last, so choosing the snapshot's value again makes the switch follow snapshots once more.
    m_values[key] = value;
    setNote(QStringLiteral("변경한 설정을 적용해 주세요."), ui::hub::PURPLE);
    paint();
}

void StorageSettings::paint()
{
    for (auto& [key, buttons] : m_choiceButtons) {
        // The value picks which button of the pair looks selected, and the description always
        // matches the choice shown, applied or not.
        const bool value = m_values[key];
        buttons.first->set_style(!value ? QStringLiteral("HubSelected.TButton") : QStringLiteral("Hub.TButton"));
        buttons.second->set_style(value ? QStringLiteral("HubSelected.TButton") : QStringLiteral("Hub.TButton"));
        m_descriptions[key]->setText(workflow_description(key == QLatin1String(kDocumentSave), value));
    }
}

void StorageSettings::choose()
{
    QWidget* parent = &m_hub;
    // The chooser opens at the folder now shown. An empty answer means it was cancelled and leaves
    // the pending choice and the note alone.
    const QString picked = chooser()(parent, QStringLiteral("기본 데이터 폴더 선택"), m_folder);
    if (!picked.isEmpty())
        pick(picked);
}

void StorageSettings::pick(const QString& folder)
{
    // Picking the folder already in use is not a change: m_selected becomes false, and update()
    // shows the stored folder again. With no stored folder, whatever is picked counts as a change.
    m_selected = !(!m_original.isEmpty() &&
                   qo::hub::same_storage_path(folder, qo::hub::storage_display_parent(m_original)));
    m_folder = folder;
    setNote(QStringLiteral("폴더 변경을 적용해 주세요."), ui::hub::PURPLE);
    update();
}

// Merges the window's state into the card. It runs on full refreshes and after local changes, so
// it must not overwrite what the user has chosen but not applied.
void StorageSettings::update()
{
    const Json& state = m_hub.state();
    for (auto& [key, value] : m_values) {
        const bool fromSnapshot = snapshotValue(state, key);
        // A switch follows the snapshot while it still equals the last snapshot value. With last
        // false and value false, a snapshot of true turns it on. With last false and value true,
        // the user has edited it, so it stays true whatever the snapshot says.
        if (value == m_last[key])
            value = fromSnapshot;
        // Recorded on every pass, so once the snapshot catches up with the user's choice, that
        // choice counts as unedited again.
        m_last[key] = fromSnapshot;
    }
    // A picked folder, or one being saved, is kept; otherwise a refresh before the answer would
    // put the old folder back.
    if (!m_selected && !m_saving) {
        m_original = textOf(json::member(json::member(state, "storage_config"), "specimen_dir"));
        m_folder = m_original.isEmpty() ? QString() : qo::hub::storage_display_parent(m_original);
    }
    // Includes the apply button, so a second save cannot be started from the card while one is
    // running.
    const bool enabled = !m_saving && !workRuns(state);
    for (hub::Button* control : m_controls)
        control->setEnabled(enabled);
    m_status->setText(work_storage_status(state));
    // While config.yaml cannot be read its folder is unknown: the file is what to mend.
    const QString problem = textOf(json::member(state, "config_problem"));
    // The folder comes first, then the configuration problem, and the prompt to choose a folder
    // when neither is there.
    m_folderLabel->setText(!m_folder.isEmpty()   ? m_folder
                           : !problem.isEmpty() ? problem
                                                : QStringLiteral("보관할 폴더를 선택하세요."));
    // Uses the same derivation as apply(), so the path shown for a pending choice is the path that
    // a successful save records.
    const QString finalFolder = m_selected ? qo::hub::storage_folder_selection(m_folder) : m_original;
    m_destination->setText(finalFolder.isEmpty() ? QStringLiteral("폴더 선택 후 표시됩니다.")
                                                 : QStringLiteral("환자별 저장 위치: ") + finalFolder);
    paint();
}

// Sends the card's values to the hub in a job. Until the answer comes, m_saving keeps the controls
// disabled and the folder fixed.
void StorageSettings::apply()
{
    if (m_folder.isEmpty()) {
        // A folder chosen now could not be written into a file that cannot be read.
        if (const QString problem = textOf(json::member(m_hub.state(), "config_problem")); !problem.isEmpty()) {
            setNote(problem, ui::hub::ERROR);
            return;
        }
        setNote(QStringLiteral("기본 데이터 폴더를 선택하세요."), ui::hub::ERROR);
        // Opens the chooser but sends nothing; after picking a folder the user has to press apply
        // again.
        choose();
        return;
    }
    const bool saveSpecimen = m_values[kSaveSpecimen];
    const bool documentSave = m_values[kDocumentSave];
    // The basic record is not a choice on this card, so history and content storage are sent as on
    // every time, whatever the two switches say.
    Json changes{{"save_specimen", saveSpecimen},
                 {"document_save", documentSave},
                 {"save_history", true},
                 {"content_storage_enabled", true}};
    QString finalFolder;
    if (m_selected) {
        // A newly picked folder is sent as a parent, from which the final folder is derived. An
        // unchanged one is sent as the stored final folder, so that it is not derived a second
        // time.
        changes["storage_parent"] = toStd(m_folder);
        finalFolder = qo::hub::storage_folder_selection(m_folder);
    } else {
        changes["specimen_dir"] = toStd(m_original);
        finalFolder = m_original;
    }
    // Set before update(), which reads it to disable the controls.
    m_saving = true;
    update();
    setNote(QStringLiteral("설정을 적용하는 중입니다…"), ui::hub::PURPLE);
    MainWindow* hubWindow = &m_hub;
    // The settings page may be rebuilt while the job runs. The callback checks this pointer first
    // and does nothing if the card is gone.
    QPointer<StorageSettings> self(this);
    const Json request{{"command", "storage"}, {"changes", changes}};
    // Prepared here on the window's side; the work lambda carries a copy and touches neither the
    // card nor its labels.
    const MainWindow::Work send = m_hub.hub_work(request);
    const bool started = m_hub.job(
        QStringLiteral("storage"),
        [send]() -> Json {
            const Json answer = send();
            // The tray's own refusal reaches the user word for word.
            if (!json::truthy(json::member(answer, "ok"))) {
                const QString error = textOf(json::member(answer, "error"));
                // Throwing turns a refused request into the error text of the completion callback,
                // so refusals and other failures share one path. A general message stands in when
                // the answer names no reason.
                throw std::runtime_error(
                    (error.isEmpty() ? QString::fromUtf8(STORAGE_APPLY_FAILED) : error).toStdString());
            }
            return answer;
        },
        [self, hubWindow, finalFolder, saveSpecimen, documentSave](const Json&, const QString& error) {
            if (!self)
                return;
            // Cleared on success and failure alike, before the update() below that enables the
            // controls again.
            self->m_saving = false;
            if (!error.isEmpty()) {
                // On failure m_selected and the switches keep the user's choices, so apply can be
                // pressed again without entering them anew.
                self->setNote(error, ui::hub::ERROR);
            } else {
                // From here the sent folder is the stored one and no pick is pending, so later
                // snapshots may change the folder again.
                self->m_original = finalFolder;
                self->m_selected = false;
                // The accepted values are copied into the window's state at once. Otherwise the
                // update() below would read the old snapshot and put the previous folder back on
                // the card.
                Json& state = hubWindow->mutable_state();
                state["content_storage_enabled"] = true;
                state["work_records_available"] = true;
                state["document_save"] = documentSave;
                // Replaces a missing or malformed entry with an empty object so that the keys
                // below can be set.
                if (!state["storage_config"].is_object())
                    state["storage_config"] = Json::object();
                state["storage_config"]["specimen_dir"] = toStd(finalFolder);
                state["storage_config"]["save_history"] = true;
                state["storage_config"]["save_specimen"] = saveSpecimen;
                // Marks the sent switch values as the last known ones, so they no longer count as
                // edits.
                self->m_last[kSaveSpecimen] = saveSpecimen;
                self->m_last[kDocumentSave] = documentSave;
                self->setNote(QStringLiteral("저장했습니다. 다음 작업부터 적용됩니다."), ui::hub::PURPLE);
            }
            hubWindow->refresh_display(false);
            self->update();
        });
    // When the job does not start, the completion callback cannot clear the flag, and the card
    // would stay disabled.
    if (!started) {
        m_saving = false;
        update();
    }
}

// The card is a child of the parent widget and is deleted with it; the refresh hook therefore
// holds it weakly.
StorageSettings* add_storage_card(MainWindow& window, QWidget* parent)
{
    auto* card = new StorageSettings(window, parent);
    QPointer<StorageSettings> guard(card);
    window.on_full_refresh(card, [guard] {
        if (guard)
            guard->update();
    });
    return card;
}

namespace {

// Two columns from 690 pixels of width, else one; laid out again only when
// the count changes.
class CardGrid : public QWidget {
public:
    CardGrid(QWidget* parent) : QWidget(parent), m_grid(new QGridLayout(this))
    {
        m_grid->setContentsMargins(0, 0, 0, 0);
        m_grid->setHorizontalSpacing(12);
        m_grid->setVerticalSpacing(12);
    }
    void add(QWidget* card)
    {
        m_cards.push_back(card);
        // The grid has no real width yet, so 750 is assumed, which gives two columns. The first
        // resize corrects this if the widget turns out narrower.
        place(columnsFor(750));
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        const int columns = columnsFor(width());
        // The check also keeps a relayout from running on every pixel of a resize.
        if (columns != m_columns)
            place(columns);
    }

private:
    static int columnsFor(int width) { return width >= 690 ? 2 : 1; }
    // Fills row by row: with two columns, cards 0, 1 and 2 go to cells (0,0), (0,1) and (1,0);
    // with one column, card i goes to row i.
    void place(int columns)
    {
        m_columns = columns;
        // Takes the cards out of their old cells without deleting them; they remain children of
        // this widget.
        for (QWidget* card : m_cards)
            m_grid->removeWidget(card);
        for (int i = 0; i < static_cast<int>(m_cards.size()); ++i)
            m_grid->addWidget(m_cards[i], i / columns, i % columns);
        // Covers both possible columns, so that in the single-column layout the second one gives
        // up the stretch it had before.
        for (int c = 0; c < 2; ++c)
            m_grid->setColumnStretch(c, c < columns ? 1 : 0);
    }
    QGridLayout* m_grid;
    std::vector<QWidget*> m_cards;
    int m_columns = 0;
};

} // namespace

// Builds the status line and the two cards. The storage and patient status labels start empty, and
// the returned struct gives the caller access to fill them.
RecordCards build_record_cards(MainWindow& owner, QWidget* parent)
{
    RecordCards cards;
    cards.frame = new QWidget(parent);
    cards.frame->setObjectName(QStringLiteral("recordCards"));
    hub::body_column(parent)->addWidget(cards.frame);
    auto* layout = new QVBoxLayout(cards.frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* line = new QHBoxLayout;
    cards.storage_status = owner.label(cards.frame, QString(), 9, ui::hub::MUTED);
    cards.storage_status->setObjectName(QStringLiteral("recordsStorageStatus"));
    line->addWidget(cards.storage_status, 1);
    // The button handlers keep this pointer, so the window has to outlive the cards.
    MainWindow* window = &owner;
    line->addWidget(owner.button(cards.frame, QStringLiteral("보관 폴더 설정"), [window] { window->open_storage_setup(); }));
    layout->addLayout(line);
    layout->addSpacing(14);

    auto* grid = new CardGrid(cards.frame);
    grid->setObjectName(QStringLiteral("recordCardGrid"));
    cards.grid = grid;
    struct Row {
        QString icon, title, description, fixed, button, action, location;
        bool primary;
    };
    // The fixed text is left empty for the review row, because that label serves as the patient
    // status returned to the caller.
    const QList<Row> rows{
        {QStringLiteral("history"), QStringLiteral("작업 기록"),
         QStringLiteral("추출 결과와 작성한 문서를 검색·복사하고, 사용한 원본 이미지를 확인합니다."),
         QStringLiteral("환자 등록번호가 없어도 기록\n캡처 원본·추출 결과\n기록지 원본·작성 결과"), QStringLiteral("작업 기록 열기"),
         QStringLiteral("history"), QStringLiteral("Quillorbit 기록 창"), true},
        {QStringLiteral("review"), QStringLiteral("환자별 저장"),
         QStringLiteral("환자별 저장을 적용한 작업의 저장 결과와 검토 사유를 확인합니다."), QString(),
         QStringLiteral("저장 상태 확인"), QStringLiteral("review"), QStringLiteral("브라우저 · 이 PC의 저장 검토 화면"), false}};
    for (const Row& row : rows) {
        auto* panel = new ui::hub::Panel(grid, 18);
        panel->setObjectName(QStringLiteral("recordCard_") + row.action);
        QVBoxLayout* body = hub::body_column(panel->body());
        body->setSpacing(6);
        body->addWidget(ui::hub::action_icon(panel->body(), row.icon), 0, Qt::AlignLeft);
        body->addWidget(owner.label(panel->body(), row.title, 12, ui::hub::INK, true));
        body->addWidget(owner.label(panel->body(), row.description, 10, ui::hub::MUTED));
        QLabel* fixed = owner.label(panel->body(), row.fixed, 9, ui::hub::INK);
        body->addWidget(fixed);
        // The row list ends with this function, so the handler captures its own copy of the action
        // name, which also forms the object names.
        const QString action = row.action;
        hub::Button* button =
            owner.button(panel->body(), row.button, [window, action] { window->action(action); }, row.primary);
        button->setObjectName(QStringLiteral("recordButton_") + action);
        body->addWidget(button, 0, Qt::AlignLeft);
        body->addWidget(owner.label(panel->body(), row.location, 9, ui::hub::MUTED));
        // The stretch takes up spare height at the bottom, so the contents stay at the top when
        // the neighbouring card is taller.
        body->addStretch(1);
        // The returned status label and button belong to the review card; the history card's text
        // does not change, so its label is not handed out.
        if (row.action == QLatin1String("review")) {
            cards.patient_status = fixed;
            fixed->setObjectName(QStringLiteral("recordsPatientStatus"));
            cards.patient_button = button;
        }
        grid->add(panel);
        cards.cards.push_back(panel);
    }
    layout->addWidget(grid);
    layout->addSpacing(12);
    layout->addWidget(owner.label(cards.frame,
                                QStringLiteral("결과·원본의 기본 기록과 환자별 저장은 별개입니다.\n기록지는 환자별 저장을 "
                                               "선택한 경우, 저장 성공이 작업 완료 조건입니다."),
                                9, ui::hub::MUTED));
    return cards;
}

} // namespace qo::ui::main_window
