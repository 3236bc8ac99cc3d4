/*
 * Lets the user search earlier jobs, preview one and hand it to the opener. The dialog owns the
 * entries, and the list model only points into them and keeps the indexes that pass the search. A
 * change of search text or current row ends in show_selection(), which asks the reader for
 * permission again, fills the preview and decides whether loading is enabled. load_selected() then
 * reads the full job and passes it to the callback, whose answer decides whether the dialog
 * closes. Closing by either route goes through done(), which gives focus back to the parent
 * window.
 */
#include "ui/assistant/previous_work_dialog.h"

#include "ui/assistant/assistant_workspace.h"

#include "base/case_fold.h"
#include "ui/history/history_model.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qo::ui::assistant {

using namespace qo::ui::hub;

namespace {

const QString kPickerTitle = QStringLiteral("이전 작업 불러오기");

QLabel* text(QWidget* parent, const QString& content, int size, bool bold, const char* color)
{
    auto* l = new QLabel(content, parent);
    l->setFont(hub::font(size, bold));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(p);
    return l;
}

} // namespace

// Shows the entries unfiltered, or nothing for a null pointer. The vector is borrowed, not copied:
// it must stay alive and unmodified while the model uses it, because rows are stored as indexes
// into it.
void PreviousWorkListModel::reset(const std::vector<jobs::HistoryEntry>* entries)
{
    beginResetModel();
    m_entries = entries;
    // The cached search texts match the entries by position, so they must not survive a change of
    // list.
    m_haystacks.clear();
    m_rows.resize(entries ? entries->size() : 0);
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i] = int(i);
    endResetModel();
}

void PreviousWorkListModel::filter(const QString& term)
{
    if (!m_entries)
        return;
    const QString query = history::search_query(term);
    // Folding every entry is put off until a non-empty query arrives and is then reused by later
    // searches. The texts are pushed in entry order, so m_haystacks[i] belongs to (*m_entries)[i].
    if (!query.isEmpty() && m_haystacks.empty()) {
        m_haystacks.reserve(m_entries->size());
        for (const auto& e : *m_entries)
            m_haystacks.push_back(casefold(e.timestamp + QLatin1Char(' ') + e.mode_name));
    }
    // The full reset also drops the view's current index, so the caller has to select a row again
    // afterwards.
    beginResetModel();
    m_rows.clear();
    for (size_t i = 0; i < m_entries->size(); ++i)
        if (query.isEmpty() || m_haystacks[i].contains(query))
            m_rows.push_back(int(i));
    endResetModel();
}

void PreviousWorkListModel::clear() { reset(nullptr); }

// Translates a visible row into its entry: with m_rows = {2, 5}, row 1 returns entry 5.
// Out-of-range rows give null, including the -1 that an invalid index reports when nothing is
// selected. The pointer refers into the borrowed vector.
const jobs::HistoryEntry* PreviousWorkListModel::entry(int row) const
{
    if (!m_entries || row < 0 || row >= int(m_rows.size()))
        return nullptr;
    return &(*m_entries)[size_t(m_rows[size_t(row)])];
}

int PreviousWorkListModel::rowCount(const QModelIndex& parent) const
{
    // A list has no nested rows, so a valid parent has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant PreviousWorkListModel::data(const QModelIndex& index, int role) const
{
    const jobs::HistoryEntry* e = entry(index.row());
    if (!e || role != Qt::DisplayRole)
        return {};
    return QStringList{e->timestamp, e->mode_name, QString::number(e->image_count) + QStringLiteral("장")}.join(
        QStringLiteral(" · "));
}

// The focused widget is noted while the members are initialised, before this dialog is shown and
// takes the focus, so that done() can return to it.
PreviousWorkDialog::PreviousWorkDialog(QWidget* parent, std::shared_ptr<qo::assistant::PreviousWorkReader> reader,
                                       std::vector<jobs::HistoryEntry> entries, OnLoad onLoad, QString currentMode)
    : QDialog(parent), m_reader(std::move(reader)), m_entries(std::move(entries)), m_onLoad(std::move(onLoad)),
      m_currentMode(std::move(currentMode)), m_previousFocus(QApplication::focusWidget())
{
    setWindowTitle(identity::window_title(kPickerTitle));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("previousWorkPicker"));
    QPalette bg = palette();
    bg.setColor(QPalette::Window, qcolor(BG));
    setPalette(bg);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 18, 20, 18);
    outer->addWidget(text(this, kPickerTitle, 17, true, INK));
    outer->addWidget(text(this, QStringLiteral("원본 사진과 당시 답변을 함께 불러옵니다."), 10, false, MUTED));
    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("previousWorkSearch"));
    outer->addWidget(m_search);
    outer->addWidget(text(this, QStringLiteral("날짜 · 문서 종류로 검색"), 9, false, MUTED));

    auto* body = new QHBoxLayout;
    m_model = new PreviousWorkListModel(this);
    // Points the model at the member vector, not at the constructor argument, which has been moved
    // from by now.
    m_model->reset(&m_entries);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("previousWorkList"));
    m_list->setModel(m_model);
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setFont(hub::font(10));
    m_list->setMinimumWidth(m_list->fontMetrics().averageCharWidth() * 30);
    QPalette lp = m_list->palette();
    lp.setColor(QPalette::Base, qcolor(WHITE));
    lp.setColor(QPalette::Text, qcolor(INK));
    lp.setColor(QPalette::Highlight, qcolor(SOFT));
    lp.setColor(QPalette::HighlightedText, qcolor(PURPLE));
    m_list->setPalette(lp);
    ThemeStyle::apply(m_list->verticalScrollBar(), QStringLiteral("Hub.Vertical.TScrollbar"));
    body->addWidget(m_list, 2);

    auto* panel = new Panel(this, 14);
    auto* pl = new QVBoxLayout(panel->body());
    pl->setContentsMargins(0, 0, 0, 0);
    m_caption = text(panel->body(), QString(), 11, true, INK);
    m_caption->setWordWrap(true);
    m_caption->setMinimumWidth(150);
    pl->addWidget(m_caption);
    m_meta = text(panel->body(), QString(), 9, false, MUTED);
    m_meta->setWordWrap(true);
    m_meta->setMinimumWidth(150);
    pl->addWidget(m_meta);
    // A stored answer may be one line of millions of characters: the view
    // that lays out only the pieces on screen.
    m_answer = new WorkspaceText(panel->body(), 4);
    m_answer->setObjectName(QStringLiteral("previousWorkAnswer"));
    m_answer->setReadOnly(true);
    m_answer->setFont(hub::font(10));
    m_answer->document()->setDocumentMargin(10);
    QPalette ap = m_answer->palette();
    ap.setColor(QPalette::Base, qcolor(TINT));
    ap.setColor(QPalette::Text, qcolor(INK));
    m_answer->setPalette(ap);
    // 8 lines by 32 characters at first.
    m_answer->setMinimumWidth(m_answer->fontMetrics().averageCharWidth() * 32 + 24);
    m_answer->resize(m_answer->minimumWidth(), m_answer->fontMetrics().lineSpacing() * 8 + 24);
    ThemeStyle::apply(m_answer->verticalScrollBar(), QStringLiteral("Hub.Vertical.TScrollbar"));
    pl->addWidget(m_answer, 1);
    m_warning = text(panel->body(), QString(), 9, false, ERROR);
    m_warning->setWordWrap(true);
    m_warning->setMaximumWidth(360);
    pl->addWidget(m_warning);
    body->addWidget(panel, 3);
    outer->addLayout(body, 1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* cancel = new Button(QStringLiteral("취소"), this, QStringLiteral("Hub.TButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    m_load = new Button(QStringLiteral("사진과 답변 불러오기"), this, QStringLiteral("HubPrimary.TButton"));
    m_load->setObjectName(QStringLiteral("previousWorkLoad"));
    connect(m_load, &QPushButton::clicked, this, &PreviousWorkDialog::load_selected);
    footer->addWidget(m_load);
    outer->addLayout(footer);

    connect(m_search, &QLineEdit::textChanged, this, &PreviousWorkDialog::set_search);
    // setModel() gives the view a new selection model, so this connection has to come after it.
    // The handler writes to the caption, answer, warning and load button, which therefore must
    // exist by now.
    connect(m_list->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { show_selection(); });
    connect(m_list, &QListView::doubleClicked, this, [this] { load_selected(); });

    // 900 × 600, never beyond the screen; at least 720 × 500 where that fits.
    place_window(this, QSize(900, 600), QSize(720, 500));
    // Fills the preview for the first entry, or shows the "no match" text when the history is
    // empty.
    select_row(0);
}

PreviousWorkDialog::~PreviousWorkDialog() = default;

// Serves both typing and calls from code. A call with a new term only changes the field;
// textChanged then re-enters with equal text and does the filtering, so field and list agree and
// the filter runs once.
void PreviousWorkDialog::set_search(const QString& term)
{
    if (m_search->text() != term) {
        m_search->setText(term); // comes back here through textChanged
        return;
    }
    m_model->filter(term);
    select_row(0);
}

// The explicit refresh at the end is needed because currentChanged stays silent when the current
// index does not change, as when a search matches nothing and there is no row to select.
void PreviousWorkDialog::select_row(int row)
{
    if (row < m_model->rowCount())
        m_list->setCurrentIndex(m_model->index(row, 0));
    show_selection();
}

void PreviousWorkDialog::show_selection()
{
    // Permission is checked at each refresh, not just when the dialog opens. On failure the model
    // loses its entry pointer, so filter() returns early from then on and a later search cannot
    // bring the rows back; the answer shown before is wiped as well.
    try {
        m_reader->authorize();
    } catch (const std::exception& error) {
        m_model->clear();
        m_caption->setText(QStringLiteral("이전 작업을 표시할 수 없습니다."));
        m_meta->clear();
        m_answer->set_text(QString());
        m_warning->setText(QString::fromUtf8(error.what()));
        m_load->setEnabled(false);
        return;
    }
    const jobs::HistoryEntry* e = m_model->entry(m_list->currentIndex().row());
    // No current row, typically after a search without matches: the preview is emptied so it
    // doesn't keep showing a job that is no longer listed.
    if (!e) {
        m_caption->setText(QStringLiteral("조건에 맞는 작업이 없습니다."));
        m_meta->clear();
        m_answer->set_text(QString());
        m_warning->clear();
        m_load->setEnabled(false);
        return;
    }
    m_caption->setText(e->timestamp + QLatin1Char('\n') + e->mode_name);
    m_meta->setText(history::model_text(*e) + QStringLiteral(" · 사진 ") + QString::number(e->image_count)
                    + QStringLiteral("장"));
    m_answer->set_text(e->text);
    // An empty string means the job can be loaded; other text is the reason it can't. An exception
    // is turned into such a reason, so the stored answer stays readable while loading is blocked.
    QString availability;
    try {
        availability = m_reader->availability(*e);
    } catch (const std::exception& error) {
        availability = QString::fromUtf8(error.what());
    }
    // The reason for a blocked load takes precedence over the note about a different document
    // kind. That note is information only and leaves the button enabled; entries without a mode
    // key don't get it.
    if (!availability.isEmpty())
        m_warning->setText(availability);
    else if (!e->mode_key.isEmpty() && e->mode_key != m_currentMode)
        m_warning->setText(QStringLiteral("다른 문서 종류입니다. 현재 수정 범위는 유지됩니다."));
    else
        m_warning->clear();
    m_load->setEnabled(availability.isEmpty());
}

void PreviousWorkDialog::load_selected()
{
    const jobs::HistoryEntry* e = m_model->entry(m_list->currentIndex().row());
    // A double click arrives here without passing through the button, so the button's state is
    // checked to keep blocked jobs from loading that way.
    if (!e || !m_load->isEnabled())
        return;
    bool taken = false;
    // The callback runs inside the try as well, so an exception from the opener while it takes
    // over the job is reported like a failed read, and the picker stays open for another choice.
    try {
        const qo::assistant::PreviousWork work = m_reader->load(*e);
        taken = m_onLoad && m_onLoad(work);
    } catch (const std::exception& error) {
        m_lastError = QString::fromUtf8(error.what());
        QMessageBox box(QMessageBox::Warning, windowTitle(), m_lastError, QMessageBox::Ok, this);
        box.setWindowModality(Qt::WindowModal);
        box.exec();
        return;
    }
    // A refusal, such as the user answering No to the opener's question, or an empty callback
    // leaves the picker open.
    if (taken)
        accept();
}

// Both accept() and reject() end here. The pointers are copied to guarded locals first, because
// handlers run by the base call may destroy widgets; afterwards only the locals are used.
void PreviousWorkDialog::done(int result)
{
    QPointer<QWidget> owner = parentWidget();
    QPointer<QWidget> focus = m_previousFocus;
    QDialog::done(result);
    if (owner) {
        owner->raise();
        owner->activateWindow();
        // The old widget gets the focus back only if it still exists and sits in the parent's
        // window; otherwise the parent itself takes it.
        if (focus && focus->window() == owner->window())
            focus->setFocus(Qt::OtherFocusReason);
        else
            owner->setFocus(Qt::OtherFocusReason);
    }
}

int PreviousWorkDialog::row_count() const { return m_model->rowCount(); }
// A row outside the list yields an invalid index, whose data is empty, so the result is an empty
// string.
QString PreviousWorkDialog::row_text(int row) const { return m_model->index(row, 0).data().toString(); }
QString PreviousWorkDialog::caption() const { return m_caption->text(); }
QString PreviousWorkDialog::meta() const { return m_meta->text(); }
QString PreviousWorkDialog::answer() const { return m_answer->text(); }
QString PreviousWorkDialog::warning() const { return m_warning->text(); }
bool PreviousWorkDialog::can_load() const { return m_load->isEnabled(); }

} // namespace qo::ui::assistant
