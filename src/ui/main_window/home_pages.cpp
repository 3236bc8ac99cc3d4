/*
 * Builds the home, records and guide pages of the main window and words the texts they show. A
 * page's build creates widgets, and on the home and records pages refresh later rewrites them from
 * the window's state, so build has to come first. Home and guide look up their actions in one
 * table, which ties an action id to its hotkey setting and to the hub's name and description.
 * Clicks go back to the window as an action, a navigation or the storage setup. The home page also
 * remembers the last recent list it drew, so an unchanged list is not rebuilt.
 */
#include "ui/main_window/home_pages.h"

#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_actions.h"
#include "ui/main_window/storage_settings.h"
#include "ui/toolkit/elided_label.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QGridLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <map>
#include <memory>

namespace qo::ui::main_window {

namespace {

// Counted in Unicode code points, not UTF-16 units; the ellipsis comes on top, so a cut preview
// has 96.
constexpr int kPreviewPoints = 95;
// In pixels, since it is measured with the button's font metrics.
constexpr int kRecentTitleWidth = 220;
// Below this width the action tiles stand in one column.
constexpr int kOneColumnWidth = 620;

// These three readers never throw on a wrong type: anything but a string reads as empty text,
// anything but a boolean as false, and anything but an integer as 0. A count sent as 2.0 therefore
// reads as 0.
QString textOf(const Json& value) { return value.is_string() ? toQ(value.get<std::string>()) : QString(); }
bool flag(const Json& value) { return value.is_boolean() && value.get<bool>(); }
qint64 count(const Json& value) { return value.is_number_integer() ? value.get<qint64>() : 0; }

// The hotkey setting of each action the home and guide pages show; captions
// and descriptions are the hub's.
struct ActionRow {
    // Also the id given to window.action and used to find the hub's destination, so it has to
    // match the hub's spelling.
    const char* id;
    qo::settings::Key setting;
    // The name under which the window's preference values hold this hotkey.
    const char* key() const { return qo::settings::key_info(setting).name; }
    // The key's default; the dictation window's own for the dictation hotkey, which has none.
    QString fallback() const
    {
        return setting == qo::settings::Key::SpeechHotkey ? QString::fromLatin1(qo::dictation::DEFAULT_HOTKEY)
                                                      : qo::settings::key_info(setting).fallback.toString();
    }
};

// The first row doubles as the answer for an unknown id in actionRow, so reordering the table
// changes that fallback.
const ActionRow kActions[] = {
    {"capture", qo::settings::Key::Hotkey},
    {"multi", qo::settings::Key::MultiToggle},
    {"document", qo::settings::Key::DocumentHotkey},
    {"speech", qo::settings::Key::SpeechHotkey},
    {"history", qo::settings::Key::HistoryHotkey},
};

// The reference points into the static table and stays valid. An id the table lacks gets the
// capture row, not an error, so a mistyped id shows up as a second capture tile or card.
const ActionRow& actionRow(const QString& id)
{
    for (const ActionRow& row : kActions) {
        if (id == QLatin1String(row.id))
            return row;
    }
    return kActions[0];
}

// The hub's destination of a row (every row's id is one).
qo::hub::Action destination(const ActionRow& row) { return *qo::hub::find_action(QString::fromLatin1(row.id)); }

// The hotkey text to show. A missing, non-string or blank preference gives the row's default; any
// other value is returned as stored, untrimmed.
QString hotkeyValue(MainWindow& window, const ActionRow& row)
{
    const QString value = textOf(window.preference_values().value(QString::fromLatin1(row.key())).value_or(Json()));
    return value.trimmed().isEmpty() ? row.fallback() : value;
}

// What build leaves for refresh. The QPointers turn null when their widget is destroyed, which is
// why refreshHome tests them before use.
struct HomeParts {
    std::map<QString, QPointer<hub::Button>> work_buttons;
    QPointer<QLabel> work_status;
    QPointer<QWidget> recent;
    // Empty until the first draw, which is different from holding an empty list: the first refresh
    // thus still draws the "no records" text.
    std::optional<Json> last_recent;
    QPointer<hub::Button> home_update;
    QPointer<hub::Button> all_records;
    QPointer<hub::Button> storage_start;
    QPointer<QHBoxLayout> list_head;
};

// Puts the action tiles in two columns, or in one where the page is narrow
// (a small or scaled screen), so no tile is cut at the right edge.
class TileReflow : public QObject {
public:
    // The frame is the parent, so the filter goes away together with the widget it watches.
    TileReflow(QWidget* frame, QGridLayout* grid) : QObject(frame), m_frame(frame), m_grid(grid)
    {
        frame->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The frame already has its new width when the resize event arrives. A width of 619 gives
        // one column, 620 gives two.
        if (watched == m_frame && event->type() == QEvent::Resize)
            reflow(m_frame->width() < kOneColumnWidth ? 1 : 2);
        // Returning false lets the frame handle the event as well.
        return false;
    }

private:
    // Moves the existing tiles to new cells without recreating them, so their buttons and the
    // pointers held to them stay valid.
    void reflow(int columns)
    {
        // Resizing sends many events, but the layout changes only when the column count does.
        if (columns == m_columns)
            return;
        m_columns = columns;
        // Gathered before the first removal, because taking an item out shifts the indexes of
        // those after it. Grid items here must be widgets; a nested layout would yield null.
        QList<QWidget*> tiles;
        for (int i = 0; i < m_grid->count(); ++i)
            tiles << m_grid->itemAt(i)->widget();
        for (QWidget* tile : tiles)
            m_grid->removeWidget(tile);
        // The fourth tile (i = 3) lands in row 1, column 1 with two columns, and in row 3, column
        // 0 with one.
        for (int i = 0; i < tiles.size(); ++i)
            m_grid->addWidget(tiles[i], i / columns, i % columns);
        // With one column the emptied second column must lose its stretch, or it would go on
        // taking half of the spare width.
        m_grid->setColumnStretch(1, columns == 2 ? 1 : 0);
    }

    QWidget* m_frame;
    QGridLayout* m_grid;
    // Has to agree with the two columns HomePage::build lays out, since reflow skips a count it
    // believes is already in place.
    int m_columns = 2;
};

// Redraws the recent list from the state, replacing every row when anything in it differs. A value
// that is not an array counts as an empty list.
void refreshRecent(MainWindow& window, HomeParts& parts)
{
    const Json& recentValue = json::member(window.state(), "recent");
    const Json recent = recentValue.is_array() ? recentValue : Json::array();
    // Leaving an equal list alone keeps its row widgets, and with them focus and hover, through
    // repeated refreshes.
    if (parts.last_recent && *parts.last_recent == recent)
        return;
    parts.last_recent = recent;
    QWidget* list = parts.recent;
    QVBoxLayout* layout = hub::body_column(list);
    // takeAt hands over the layout item but not its widget, so both need disposal. The widget goes
    // through deleteLater, so a row whose button is still handling a click is not destroyed under
    // it.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    int rows = 0;
    for (const Json& record : recent) {
        const QString id = textOf(json::member(record, "id"));
        // Entries that are not objects are left out and not counted, so a list made up of nothing
        // else still gets the empty text below.
        if (!record.is_object())
            continue;
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("recentRow"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(8, 5, 8, 5);
        const QString title = textOf(json::member(record, "title"));
        // The id is copied into the handler because the record is gone by the time of the click;
        // the window is held by reference and must outlive the button. A record without an id
        // opens the history with a null argument.
        hub::Button* open = window.button(row, title.isEmpty() ? QStringLiteral("기록") : title, [&window, id] {
            window.action(QStringLiteral("history"), id.isEmpty() ? Json() : Json(toStd(id)));
        });
        open->setObjectName(QStringLiteral("recentOpen"));
        // A long title stays one button wide; the whole title is its tooltip.
        const QString shownTitle = open->fontMetrics().elidedText(open->text(), Qt::ElideRight, kRecentTitleWidth);
        // The tooltip is set first because it takes the full title from the button, which the next
        // call overwrites.
        if (shownTitle != open->text()) {
            open->setToolTip(open->text());
            open->setText(shownTitle);
        }
        line->addWidget(open);
        line->addSpacing(12);
        auto* column = new QVBoxLayout;
        column->addWidget(window.label(row, textOf(json::member(record, "time")), 8, hub::MUTED, false, false));
        // The preview gives up width rather than widening the page.
        auto* preview = new ElidedLabel(recent_preview(textOf(json::member(record, "preview"))), row);
        preview->setFont(hub::font(9));
        preview->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(hub::MUTED)));
        preview->setObjectName(QStringLiteral("recentPreview"));
        column->addWidget(preview);
        // The stretch gives the time and preview column the width the title button leaves over.
        line->addLayout(column, 1);
        layout->addWidget(row);
        ++rows;
    }
    if (rows == 0) {
        QLabel* empty = window.label(list, QStringLiteral("표시할 기록이 없습니다. 현재 작업은 작업 기록에서 확인하세요."), 10,
                                     hub::MUTED);
        empty->setObjectName(QStringLiteral("recentEmpty"));
        empty->setContentsMargins(8, 8, 8, 8);
        layout->addWidget(empty);
    }
}

// Brings the home page in line with the window's state. Work button captions come from the hub's
// labels, as they can change with the work in progress.
void refreshHome(MainWindow& window, HomeParts& parts)
{
    const Json& state = window.state();
    const qo::hub::WorkLabels labels = qo::hub::work_labels(state);
    // Indexing the map with an id that has no button adds a null entry, which the test then skips.
    if (parts.work_buttons["capture"])
        parts.work_buttons["capture"]->setText(labels.capture);
    if (parts.work_buttons["multi"])
        parts.work_buttons["multi"]->setText(labels.multi);
    if (parts.work_buttons["document"])
        parts.work_buttons["document"]->setText(labels.document);
    if (parts.work_buttons["speech"])
        parts.work_buttons["speech"]->setText(labels.speech);
    if (parts.work_status)
        parts.work_status->setText(work_status_lines(state).join(QLatin1Char('\n')));
    refreshRecent(window, parts);
    // The first text present wins: an available version, then the update message, then the "not
    // checked yet" text.
    if (parts.home_update) {
        const QString available = textOf(json::member(state, "available_version"));
        const QString message = textOf(json::member(json::member(state, "update"), "message"));
        parts.home_update->setText(!available.trimmed().isEmpty() ? QStringLiteral("새 버전 ") + available
                                   : !message.isEmpty()           ? message
                                                                  : QStringLiteral("아직 확인하지 않았습니다"));
    }
    // A missing flag reads as false, so the button also shows when the state does not say whether
    // records are available.
    if (parts.storage_start)
        // Choosing a folder mends nothing while config.yaml cannot be read.
        parts.storage_start->setVisible(!flag(json::member(state, "work_records_available"))
                                        && textOf(json::member(state, "config_problem")).isEmpty());
}

} // namespace

// Makes a one-line preview: runs of whitespace, line breaks included, become one space, so "a\n\n
// b" gives "a b". Collapsing comes before counting, so blank lines do not use up the limit.
QString recent_preview(const QString& text)
{
    static const QRegularExpression space(QStringLiteral("\\s+"));
    const QString collapsed = QString(text).replace(space, QStringLiteral(" ")).trimmed();
    // Cutting by code points keeps a surrogate pair, such as an emoji, from being split. 95 points
    // are returned whole; 96 become the first 95 and an ellipsis.
    const QList<uint> points = collapsed.toUcs4();
    if (points.size() <= kPreviewPoints)
        return collapsed;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), kPreviewPoints) +
           QStringLiteral("…");
}

// The lines of the work card, in fixed order: running jobs, multi capture, document collection,
// document submission, then any configuration problem. The result is never empty.
QStringList work_status_lines(const Json& state)
{
    QStringList lines;
    const Json& jobs = json::member(state, "jobs");
    if (jobs.is_object()) {
        // The keys are shown as labels: an entry "A" with 2 becomes "A · 2건 처리 중". Zero, negative
        // and non-integer counts give no line.
        for (const auto& [label, value] : jobs.items()) {
            if (count(value) > 0)
                lines << QStringLiteral("%1 · %2건 처리 중").arg(toQ(label)).arg(count(value));
        }
    }
    // Depends on the flag and not the count, so a collection just started shows 0 screens.
    if (flag(json::member(state, "multi_active")))
        lines << QStringLiteral("다중 캡처 · %1장 수집 중 · 다중 캡처 전송으로 완료").arg(count(json::member(state, "multi_count")));
    if (flag(json::member(state, "document_active"))) {
        QString name = textOf(json::member(state, "document_name"));
        if (name.isEmpty())
            name = QStringLiteral("문서");
        lines << QStringLiteral("%1 · %2장 수집 중 · 작성 완료로 전송").arg(name).arg(count(json::member(state, "document_count")));
    }
    // Tested apart from document_active, so both document lines can appear together.
    if (flag(json::member(state, "document_submitting")))
        lines << QStringLiteral("문서를 작성하고 있습니다. 결과는 기존 작업 경로에서 보존합니다.");
    // Decided before the configuration problem is added, so with no work running the problem
    // stands below the idle line and does not replace it.
    if (lines.isEmpty())
        lines << QStringLiteral("수집 중인 화면이 없습니다. 원하는 작업을 시작하세요.");
    if (const QString problem = textOf(json::member(state, "config_problem")); !problem.isEmpty())
        lines << problem;
    return lines;
}

// Describes the two patient-saving settings independently. The AUTO half reads save_specimen
// inside storage_config, the document half reads document_save at the top level of the state; a
// missing flag reads as off and gives the "basic record only" wording.
QString records_patient_text(const Json& state)
{
    const bool specimen = flag(json::member(json::member(state, "storage_config"), "save_specimen"));
    const bool document = flag(json::member(state, "document_save"));
    const QString first = specimen ? QStringLiteral("AUTO · 환자별 저장\n결과 전달 후 별도로 저장·검증")
                                   : QStringLiteral("AUTO · 기본 기록만\n환자별 저장·검증 없이 보관");
    const QString second = document ? QStringLiteral("기록지 · 환자별 저장\n저장 성공까지 작업 완료 보류")
                                    : QStringLiteral("기록지 · 기본 기록만\n환자별 저장을 기다리지 않고 완료");
    return first + QStringLiteral("\n\n") + second;
}

namespace {

// The start page. Its widgets begin with placeholder or empty texts, which refreshHome replaces.
class HomePage : public Page {
public:
    HomePage()
        : Page(QStringLiteral("어떤 작업을 시작할까요?"),
               QStringLiteral("캡처부터 결과 확인까지, 필요한 곳으로 바로 이동하세요."))
    {
    }

    void build(MainWindow& window, QWidget* body) override
    {
        QVBoxLayout* layout = hub::body_column(body);
        // The update tile.
        auto* tile = new hub::Panel(body, 12);
        tile->setObjectName(QStringLiteral("homeUpdateTile"));
        // One row: the page fits a 1366×768 screen without scrolling.
        auto* t = new QHBoxLayout(tile->body());
        t->setContentsMargins(0, 0, 0, 0);
        t->addWidget(window.label(tile->body(), QStringLiteral("업데이트"), 9, hub::MUTED, false, false));
        t->addSpacing(12);
        m_parts.home_update = window.button(tile->body(), QStringLiteral("미확인"),
                                            [&window] { window.navigate(QStringLiteral("updates")); }, false,
                                            QStringLiteral("HubPlain.TButton"));
        m_parts.home_update->setObjectName(QStringLiteral("homeUpdate"));
        t->addWidget(m_parts.home_update, 0, Qt::AlignLeft);
        t->addStretch(1);
        layout->addWidget(tile);
        layout->addSpacing(16);

        // The action grid.
        auto* gridFrame = new QWidget(body);
        auto* grid = new QGridLayout(gridFrame);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(10);
        int index = 0;
        // The order decides the tile positions. The history action has a table row but no tile;
        // the guide page uses it.
        for (const char* id : {"capture", "multi", "document", "speech"}) {
            const ActionRow& row = actionRow(QString::fromLatin1(id));
            auto* panel = new hub::Panel(gridFrame, 14);
            panel->setObjectName(QStringLiteral("tile_") + QString::fromLatin1(id));
            QVBoxLayout* p = hub::body_column(panel->body());
            auto* heading = new QHBoxLayout;
            heading->addWidget(hub::action_icon(panel->body(), QString::fromLatin1(id)));
            heading->addSpacing(10);
            const QString action = QString::fromLatin1(id);
            hub::Button* button = window.button(panel->body(), destination(row).name,
                                                [&window, action] { window.action(action); },
                                                action == QLatin1String("capture"));
            button->setObjectName(QStringLiteral("work_") + action);
            heading->addWidget(button, 1);
            p->addLayout(heading);
            p->addSpacing(8);
            p->addWidget(window.label(panel->body(), destination(row).description, 9, hub::MUTED));
            p->addSpacing(5);
            p->addWidget(window.shortcut_label(panel->body(), QString::fromLatin1(row.key()), hotkeyValue(window, row), 8));
            // Stored under the action id, the same key refreshHome uses to set the caption.
            m_parts.work_buttons[action] = button;
            // Fills two columns row by row: "document" (index 2) goes to row 1, column 0.
            // TileReflow starts from this arrangement.
            grid->addWidget(panel, index / 2, index % 2);
            ++index;
        }
        grid->setColumnStretch(0, 1);
        grid->setColumnStretch(1, 1);
        // No pointer is kept, as gridFrame owns the object.
        new TileReflow(gridFrame, grid);
        layout->addWidget(gridFrame);
        layout->addSpacing(12);

        QWidget* work = window.card(body, QStringLiteral("진행 중 작업"));
        m_parts.work_status = window.label(work, QString(), 10);
        m_parts.work_status->setObjectName(QStringLiteral("workStatus"));
        hub::body_column(work)->addWidget(m_parts.work_status);

        QWidget* recentCard = window.card(body, QStringLiteral("최근 기록"));
        auto* head = new QHBoxLayout;
        m_parts.storage_start = window.button(recentCard, QStringLiteral("기록 보관 폴더 설정"),
                                              [&window] { window.open_storage_setup(); }, true);
        m_parts.storage_start->setObjectName(QStringLiteral("homeStorageStart"));
        // Hidden until a refresh has read the state, so it does not flash up where records are
        // already available.
        m_parts.storage_start->hide();
        head->addWidget(m_parts.storage_start);
        head->addStretch(1);
        m_parts.all_records = window.button(recentCard, QStringLiteral("기록 전체 보기"),
                                            [&window] { window.navigate(QStringLiteral("records")); });
        m_parts.all_records->setObjectName(QStringLiteral("homeAllRecords"));
        head->addWidget(m_parts.all_records);
        hub::body_column(recentCard)->addLayout(head);
        // Left empty here; refreshRecent adds the rows or the empty text.
        m_parts.recent = new QWidget(recentCard);
        m_parts.recent->setObjectName(QStringLiteral("recentList"));
        hub::body_column(recentCard)->addWidget(m_parts.recent);
        layout->addStretch(1);
    }

    void refresh(MainWindow& window) override { refreshHome(window, m_parts); }

private:
    HomeParts m_parts;
};

// Its cards come from build_record_cards; refresh only rewrites texts through the pointers that
// call returned, skipping null ones.
class RecordsPage : public Page {
public:
    RecordsPage() : Page(QStringLiteral("기록"), QStringLiteral("캡처와 기록지 작성 결과·원본을 다시 확인하세요.")) {}

    void build(MainWindow& window, QWidget* body) override
    {
        m_cards = build_record_cards(window, body);
        hub::body_column(body)->addStretch(1);
    }

    void refresh(MainWindow& window) override
    {
        const Json& state = window.state();
        if (m_cards.storage_status)
            m_cards.storage_status->setText(work_storage_status(state));
        if (m_cards.patient_status)
            m_cards.patient_status->setText(records_patient_text(state));
        if (m_cards.patient_button)
            m_cards.patient_button->setText(QStringLiteral("저장 상태 확인"));
    }

private:
    RecordCards m_cards;
};

// Does not override refresh, so the action names and the hotkey values passed to its labels are
// those read when build ran.
class GuidePage : public Page {
public:
    GuidePage() : Page(QStringLiteral("사용 안내"), QStringLiteral("원하는 작업을 선택하면 해당 화면으로 바로 이동합니다.")) {}

    void build(MainWindow& window, QWidget* body) override
    {
        // The ids must exist in kActions; another id would get the capture row's name and hotkey
        // beside its own text.
        const std::pair<const char*, const char*> steps[] = {
            {"capture", "영역 선택 → AI 처리 → 결과가 클립보드에 복사됩니다."},
            {"multi", "다중 캡처 시작 → 화면 캡처로 추가 → 다중 캡처 전송. 5분간 입력이 없으면 수집이 취소됩니다."},
            {"document", "문서 종류 선택 → 화면 캡처로 추가 → 작성 완료. 진행 중인 문서는 같은 버튼으로 완료합니다."},
            {"history", "검색 → 결과 선택 → 복사. 환자별 저장 상태는 기록 → 저장 상태 확인에서 확인하세요."},
            {"speech", "녹음 시작 → 정지 → 결과 확인·복사. 같은 기능을 다시 열면 기존 창과 결과를 이어서 봅니다."},
        };
        for (const auto& [id, text] : steps) {
            const ActionRow& row = actionRow(QString::fromLatin1(id));
            const QString name = destination(row).name;
            QWidget* card = window.card(body, name);
            QVBoxLayout* c = hub::body_column(card);
            c->addWidget(window.shortcut_label(card, QString::fromLatin1(row.key()), hotkeyValue(window, row), 11,
                                               hub::PURPLE));
            // The step texts hold Korean, so they need fromUtf8; the ids are plain ASCII, for
            // which fromLatin1 is enough.
            QLabel* stepsLabel = window.label(card, QString::fromUtf8(text), 10);
            stepsLabel->setContentsMargins(0, 10, 0, 10);
            c->addWidget(stepsLabel);
            const QString action = QString::fromLatin1(id);
            // A name already ending in "열기" (open) is used as it is, so the word is not doubled;
            // others get it appended.
            const QString caption = name.endsWith(QStringLiteral("열기")) ? name : name + QStringLiteral(" 열기");
            hub::Button* open = window.button(card, caption, [&window, action] { window.action(action); });
            open->setObjectName(QStringLiteral("guide_") + action);
            c->addWidget(open, 0, Qt::AlignLeft);
        }
        // This card explains starting and closing the app, which is no hub action, so it stands
        // outside the loop without hotkey or button.
        QWidget* last = window.card(body, QStringLiteral("앱 실행과 종료"));
        hub::body_column(last)->addWidget(window.label(
            last, QStringLiteral("메인을 닫으면 트레이로 숨깁니다. 진행 중인 작업은 유지됩니다.\n다음 실행부터는 트레이에서 "
                                 "시작하며, 종료 메뉴로 앱을 완전히 종료할 수 있습니다."),
            10));
        hub::body_column(body)->addStretch(1);
    }
};

} // namespace

// The page classes are local to this source, so callers get them only as Page, through these three
// functions, and own the result.
std::unique_ptr<Page> home_page() { return std::make_unique<HomePage>(); }

std::unique_ptr<Page> records_page() { return std::make_unique<RecordsPage>(); }

std::unique_ptr<Page> guide_page() { return std::make_unique<GuidePage>(); }

} // namespace qo::ui::main_window
