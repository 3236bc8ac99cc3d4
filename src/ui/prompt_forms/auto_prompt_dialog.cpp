/*
 * Shows which modules of an Auto prompt are in use and previews either the total prompt they
 * compile to or the rules of one module. The check marks in the item model are the working
 * selection; m_view names what the preview shows. A toggled check mark or a change of view leads
 * to refresh(), which compiles the selection again, updates captions and buttons, and hands the
 * sections to writePreview. Saving and the assistant's edit pass the checked ids to the host,
 * which reports failure by throwing.
 */
#include "ui/prompt_forms/auto_prompt_dialog.h"

#include "core/prompts/auto_composition.h"
#include "core/prompts/auto_migration.h"
#include "core/prompts/auto_module_profiles.h"
#include "ui/prompt_forms/form_window.h"
#include "ui/prompt_forms/prompt_form_host.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace qo::ui::prompt_forms {

namespace {

// Anything but a string reads as empty, so a missing or null field does not throw.
QString str(const Json& value) { return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString(); }

QString colour(const char* token) { return QString::fromLatin1(token); }

// Holds the module id on each list item. Lookups go by this id rather than by the visible label,
// which two modules could share.
constexpr int kModuleRole = Qt::UserRole + 1;

// The item list keeps every wheel turn to itself: one that it cannot use
// (a list that fits, or its end reached) must not scroll the window instead.
class ItemList : public QListView {
public:
    using QListView::QListView;

protected:
    void wheelEvent(QWheelEvent* event) override
    {
        // The base class runs first because it may leave the event ignored, and an ignored wheel
        // event travels on to the parent widget. Accepting before this call could be undone by it.
        QListView::wheelEvent(event);
        event->accept();
    }
};

} // namespace

// A "legacy_case" found in case_names() wins over the module's own "label". A module that is no
// object, or has neither, gives an empty string.
QString module_label(const Json& module)
{
    const QString legacy = module.is_object() ? str(module.value("legacy_case", Json())) : QString();
    const auto& names = prompts::case_names();
    if (names.contains(legacy))
        return names.value(legacy);
    return module.is_object() ? str(module.value("label", Json())) : QString();
}

// The first of each pair is the key used both in a rule's "field" and in the compiled fields; the
// second is the heading shown. The order here is the order of the sections in both previews.
const QList<std::pair<QString, QString>>& field_titles()
{
    static const QList<std::pair<QString, QString>> titles = {
        {QStringLiteral("system"), QStringLiteral("System")},
        {QStringLiteral("user"), QStringLiteral("User")},
        {QStringLiteral("multi_image_rules"), QStringLiteral("다중 이미지 안내")},
        {QStringLiteral("specimen_routing"), QStringLiteral("저장 규칙")},
        {QStringLiteral("verification_rules"), QStringLiteral("저장 검증 규칙")},
    };
    return titles;
}

QString tools_note()
{
    return QStringLiteral("툴 선언과 PCR 캡처 정책은 캡처할 때 앱이 따로 붙입니다. 여기에는 글로 된 프롬프트만 보입니다.");
}

// The order matters: m_parts and m_saved must be filled before build(), which makes the rows and
// their first check marks from them, and refresh() needs the widgets that build() creates.
// `parent` goes to the window setup instead of the QWidget base.
AutoPromptDialog::AutoPromptDialog(QWidget* parent, const Json& data, PromptFormHost* host, bool readOnly, bool pending)
    : QWidget(nullptr), m_host(host), m_pending(pending)
{
    // Everything that can refuse runs before the window is set up.
    if (!prompts::is_modular(data))
        throw prompts::AutoMigrationRequired();
    m_state = data.at(prompts::AUTO_MODULES_KEY);
    m_source = prompts::materialize(m_state);
    // The result is dropped; the call is made so that a stored state that does not compile throws
    // to the caller here. Later selections are compiled in refresh(), where a failure is shown in
    // the preview instead.
    prompts::compile_state(m_state);
    for (const Json& module : m_source.at("modules"))
        m_parts.append({str(module.value("id", Json())), module_label(module)});
    // The stored selection, kept as the reference that refresh() compares the check marks with.
    for (const Json& id : m_state.value("selected", Json::array()))
        m_saved << str(id);

    setObjectName(QStringLiteral("autoPromptDialog"));
    // Without a host there is nobody to save or edit through, so the window becomes read-only
    // whatever the caller asked for.
    build(parent, readOnly || !host);
    refresh();
}

void AutoPromptDialog::build(QWidget* parent, bool readOnly)
{
    const FormWindow form =
        setup_form_window(this, parent, QStringLiteral("Auto 구성 · AI 수정"), QSize(940, 660), QSize(800, 580));
    QWidget* content = form.content;
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(22, 18, 22, 0);
    outer->setSpacing(0);
    outer->addWidget(form_label(content, QStringLiteral("Auto 구성 · AI 수정"), hub::INK, 19, true));
    outer->addSpacing(14);
    auto* note = form_label(content,
                            QStringLiteral("체크한 항목만 사용합니다. 이름을 누르면 규칙을 볼 수 있습니다. 사진과 원하는 결과를 "
                                           "알려주면 AI가 선택 항목 수정 또는 새 항목 추가를 제안합니다."),
                            hub::MUTED);
    note->setWordWrap(true);
    note->setMaximumWidth(860);
    outer->addWidget(note);
    outer->addSpacing(8);

    auto* work = new QHBoxLayout;
    work->setSpacing(12);
    outer->addLayout(work, 1);

    // The item list.
    auto* left = new hub::Panel(content, 10);
    auto* leftBody = new QVBoxLayout(left->body());
    leftBody->setContentsMargins(0, 0, 0, 0);
    leftBody->setSpacing(0);
    m_totalButton = new hub::Button(QStringLiteral("총 프롬프트"), left->body(), QStringLiteral("HubNav.TButton"));
    m_totalButton->setFocusPolicy(Qt::NoFocus);
    leftBody->addWidget(m_totalButton);
    m_totalNote = form_label(left->body(), {}, hub::MUTED, 9);
    m_totalNote->setContentsMargins(10, 3, 0, 10);
    leftBody->addWidget(m_totalNote);
    auto* rule = new QFrame(left->body());
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(colour(hub::LINE)));
    leftBody->addWidget(rule);
    m_listCaption = form_label(left->body(), {}, hub::MUTED, 9);
    m_listCaption->setContentsMargins(2, 10, 0, 4);
    leftBody->addWidget(m_listCaption);

    m_model = new QStandardItemModel(this);
    for (const auto& [id, label] : m_parts) {
        auto* item = new QStandardItem(label);
        item->setData(id, kModuleRole);
        item->setEditable(false);
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // In a read-only window the check state is still set below, so selection() and the counts
        // work, but the user cannot toggle it and set_checked ignores the item.
        if (!readOnly)
            flags |= Qt::ItemIsUserCheckable;
        item->setFlags(flags);
        item->setCheckState(m_saved.contains(id) ? Qt::Checked : Qt::Unchecked);
        m_model->appendRow(item);
    }
    m_list = new ItemList(left->body());
    m_list->setObjectName(QStringLiteral("autoItems"));
    m_list->setModel(m_model);
    m_list->setFixedWidth(265);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setFont(hub::font(10));
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->verticalScrollBar()->setSingleStep(16);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setStyleSheet(QStringLiteral("QListView { background: %1; color: %2; outline: none; }"
                                         "QListView::item { padding: 5px 8px; margin: 1px 0; border-radius: 6px; }"
                                         "QListView::item:selected { background: %3; color: %2; }")
                              .arg(colour(hub::WHITE), colour(hub::INK), colour(hub::SOFT)));
    leftBody->addWidget(m_list, 1);
    work->addWidget(left);

    // The preview side.
    auto* right = new hub::Panel(content, 14);
    auto* rightBody = new QVBoxLayout(right->body());
    rightBody->setContentsMargins(0, 0, 0, 0);
    rightBody->setSpacing(0);
    auto* head = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    m_caption = form_label(right->body(), {}, hub::MUTED, 9);
    m_title = form_label(right->body(), {}, hub::INK, 13, true);
    titles->addWidget(m_caption);
    titles->addWidget(m_title);
    head->addLayout(titles, 1);
    m_chip = new hub::Chip(right->body());
    head->addWidget(m_chip, 0, Qt::AlignTop | Qt::AlignRight);
    rightBody->addLayout(head);
    rightBody->addSpacing(8);
    m_banner = form_label(right->body(), {}, hub::MUTED, 9);
    m_banner->setWordWrap(true);
    m_banner->setMinimumWidth(200);
    m_banner->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 7px 0;")
                                .arg(colour(hub::MUTED), colour(hub::WHITE)));
    rightBody->addWidget(m_banner);
    rightBody->addSpacing(10);
    m_preview = new QTextEdit(right->body());
    m_preview->setObjectName(QStringLiteral("autoPreview"));
    m_preview->setReadOnly(true);
    m_preview->setFrameShape(QFrame::NoFrame);
    m_preview->setFocusPolicy(Qt::ClickFocus);
    m_preview->setFont(hub::font(10));
    m_preview->setLineWrapMode(QTextEdit::WidgetWidth);
    m_preview->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: none; padding: 10px 12px; }")
                                 .arg(colour(hub::TINT), colour(hub::INK)));
    m_preview->setMinimumHeight(120);
    rightBody->addWidget(m_preview, 1);
    rightBody->addSpacing(8);
    auto* tools = form_label(right->body(), tools_note(), hub::MUTED, 8);
    tools->setWordWrap(true);
    tools->setMinimumWidth(200);
    rightBody->addWidget(tools);
    work->addWidget(right, 1);

    // The footer, below the scrolling form.
    QHBoxLayout* footer = form.actions;
    footer->setContentsMargins(22, 14, 22, 18);
    m_count = form_label(form.bar, {}, hub::MUTED);
    footer->addWidget(m_count);
    footer->addStretch(1);
    m_close = new hub::Button(QStringLiteral("닫기"), form.bar);
    footer->addWidget(m_close);
    m_edit = new hub::Button(QStringLiteral("선택 항목 AI 수정"), form.bar);
    m_save = new hub::Button(QStringLiteral("구성 저장"), form.bar, QStringLiteral("HubPrimary.TButton"));
    // The two buttons exist in a read-only window too, hidden and outside the layout, because
    // refresh() sets their text and enabled state without asking for the mode.
    if (readOnly) {
        m_edit->hide();
        m_save->hide();
    } else {
        footer->addSpacing(8);
        footer->addWidget(m_edit);
        footer->addSpacing(8);
        footer->addWidget(m_save);
    }

    connect(m_close, &QPushButton::clicked, this, &QWidget::close);
    connect(m_save, &QPushButton::clicked, this, &AutoPromptDialog::proceed);
    connect(m_edit, &QPushButton::clicked, this, &AutoPromptDialog::edit);
    connect(m_totalButton, &QPushButton::clicked, this, [this] { select(QString::fromLatin1(TOTAL)); });
    // A click on the check box toggles the item (itemChanged comes first);
    // a click on the name shows the item.
    connect(m_model, &QStandardItemModel::itemChanged, this, [this] {
        m_checkClicked = true;
        refresh();
    });
    // Each press clears the mark before the release decides. On the check box: press sets false,
    // the toggle sets true and refreshes, clicked sees true, resets it and leaves the view alone.
    // On the name: the mark stays false and clicked selects the item. A toggle by keyboard or by
    // set_checked sends no click and leaves true behind, which the next press wipes out.
    connect(m_list, &QListView::pressed, this, [this] { m_checkClicked = false; });
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (m_checkClicked) {
            m_checkClicked = false;
            return;
        }
        select(index.data(kModuleRole).toString());
    });
}

// Null when no row carries the id; callers test for it.
QStandardItem* AutoPromptDialog::itemOf(const QString& moduleId) const
{
    for (int row = 0; row < m_model->rowCount(); ++row)
        if (m_model->item(row)->data(kModuleRole).toString() == moduleId)
            return m_model->item(row);
    return nullptr;
}

// The ids come in row order, not in the order they were checked: with rows a, b, c, checking c and
// then a gives a, c.
QStringList AutoPromptDialog::selection() const
{
    QStringList ids;
    for (int row = 0; row < m_model->rowCount(); ++row)
        if (m_model->item(row)->checkState() == Qt::Checked)
            ids << m_model->item(row)->data(kModuleRole).toString();
    return ids;
}

void AutoPromptDialog::select(const QString& view)
{
    m_view = view;
    refresh();
}

// An unknown id and a read-only item are ignored. A real change emits itemChanged, which runs
// refresh(); setting the state an item already has emits nothing.
void AutoPromptDialog::set_checked(const QString& moduleId, bool checked)
{
    if (QStandardItem* item = itemOf(moduleId); item && (item->flags() & Qt::ItemIsUserCheckable))
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Collects what one module owns, checked or not, from the materialized source rather than from a
// compiled prompt. Rules of one field are joined by a blank line in source order, and a field
// without text gets no section.
QList<std::pair<QString, QString>> AutoPromptDialog::itemSections(const QString& moduleId) const
{
    QList<std::pair<QString, QString>> sections;
    for (const auto& [field, title] : field_titles()) {
        QStringList texts;
        for (const Json& rule : m_source.at("rules")) {
            // Rules of other layers belong to no single item and are left out here.
            if (str(rule.value("layer", Json())) != QLatin1String("item") || str(rule.value("field", Json())) != field)
                continue;
            const Json owners = rule.value("any_of", Json::array());
            // A rule may list several owners; it then appears under each of them.
            if (owners.is_array() && std::find(owners.begin(), owners.end(), Json(moduleId.toStdString())) != owners.end())
                texts << str(rule.value("text", Json()));
        }
        const QString text = texts.join(QStringLiteral("\n\n"));
        if (!text.isEmpty())
            sections.append({title, text});
    }
    return sections;
}

void AutoPromptDialog::refresh()
{
    const QStringList selected = selection();
    // `pending` comes from the opener and stays set for the life of the window, so saving is
    // offered even when the check marks equal the stored selection.
    const bool unsaved = selected != m_saved || m_pending;
    const int total = static_cast<int>(m_parts.size());
    const int checked = static_cast<int>(selected.size());
    const bool showTotal = m_view == QLatin1String(TOTAL);

    // The selection's total prompt; a selection that does not compile shows
    // its error and can be neither saved nor handed to the assistant.
    QList<std::pair<QString, QString>> totalSections;
    QString failure;
    // An empty selection is not compiled and is no failure: with 0 of 5 checked the total stays
    // blank, the count reads "0 / 5", and the checked > 0 tests below switch off both buttons.
    if (checked > 0) {
        try {
            // Compiles the selection as it stands on screen, saved or not, so the total preview
            // shows what a save would put to use.
            const prompts::CompileResult compiled = prompts::compile_state(prompts::with_selection(m_state, selected));
            for (const auto& [field, title] : field_titles()) {
                const QString text = str(compiled.fields.value(field.toStdString(), Json()));
                if (!text.isEmpty())
                    totalSections.append({title, text});
            }
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
    }
    m_failed = !failure.isEmpty();

    m_totalButton->set_style(showTotal ? QStringLiteral("HubSelected.TButton") : QStringLiteral("HubNav.TButton"));
    // Puts the highlight back on what the preview shows. Pressing a check box selects that row in
    // the list although the view does not change, so the highlight would otherwise point at the
    // wrong item.
    if (showTotal)
        m_list->clearSelection();
    else if (QStandardItem* item = itemOf(m_view))
        m_list->setCurrentIndex(item->index());
    m_totalNote->setText(unsaved ? QStringLiteral("저장 전 변경 있음") : QStringLiteral("현재 사용 중"));
    m_listCaption->setText(QStringLiteral("Auto 항목 · %1/%2 사용").arg(checked).arg(total));
    m_count->setText(QStringLiteral("%1 / %2 항목 사용").arg(checked).arg(total));
    // The assistant can be called on a saved selection too, while saving also needs something
    // unsaved.
    m_edit->setEnabled(checked > 0 && !m_failed);
    if (unsaved) {
        m_save->setText(QStringLiteral("구성 저장"));
        m_save->setEnabled(checked > 0 && !m_failed);
    } else {
        m_save->setText(QStringLiteral("저장됨"));
        m_save->setEnabled(false);
    }

    if (showTotal) {
        m_caption->setText(unsaved ? QStringLiteral("저장 전 미리보기") : QStringLiteral("선택한 구성"));
        m_title->setText(unsaved ? QStringLiteral("저장하면 쓰일 총 프롬프트") : QStringLiteral("현재 구성의 총 프롬프트"));
        if (unsaved)
            m_chip->set(QStringLiteral("저장 전 변경 있음"), QStringLiteral("warn"));
        else
            m_chip->set(QStringLiteral("구성 완료"), QStringLiteral("ok"));
        m_banner->setText(QStringLiteral("체크 변경은 AI 호출 없이 조립됩니다. 선택하지 않은 항목의 전용 규칙은 포함하지 않습니다."));
        // An empty title marks the text as an error for writePreview, which draws it in the error
        // colour without a heading.
        writePreview(m_failed ? QList<std::pair<QString, QString>>{{QString(), failure}} : totalSections);
    } else {
        QString name;
        for (const auto& [id, label] : m_parts)
            if (id == m_view)
                name = label;
        // Follows the check mark on screen, not the stored selection, so the chip changes as soon
        // as the item is toggled.
        const bool used = selected.contains(m_view);
        m_caption->setText(QStringLiteral("항목 소유 규칙"));
        m_title->setText(name);
        m_chip->set(used ? QStringLiteral("사용 중") : QStringLiteral("제외됨"),
                    used ? QStringLiteral("ok") : QStringLiteral("muted"));
        m_banner->setText(QStringLiteral("이름 클릭은 보기만 바꿉니다. 체크한 항목의 System·User 규칙이 함께 조립됩니다."));
        writePreview(itemSections(m_view));
    }
}

// Redraws the whole preview and keeps the reader's place when the view is the same as at the last
// draw, as after a check mark is toggled. Another view starts at the top.
void AutoPromptDialog::writePreview(const QList<std::pair<QString, QString>>& sections)
{
    QScrollBar* bar = m_preview->verticalScrollBar();
    const bool same = m_drawnView == m_view;
    // Must be read before clear() resets the bar. The place is kept as a share of the range, since
    // the new text may differ in length: 120 of 400 is 0.3, which becomes 60 when the new maximum
    // is 200. A text that fits has maximum 0 and gives 0.0, which also avoids the division by
    // zero.
    const double fraction = same && bar->maximum() > 0 ? double(bar->value()) / bar->maximum() : 0.0;

    m_sections = sections;
    m_preview->clear();
    QTextCursor cursor(m_preview->document());
    QTextCharFormat divider;
    divider.setForeground(hub::qcolor(hub::MUTED));
    divider.setFont(hub::font(9, true));
    QTextCharFormat body;
    body.setForeground(hub::qcolor(hub::INK));
    body.setFont(hub::font(10));
    QTextCharFormat failed = body;
    failed.setForeground(hub::qcolor(hub::ERROR));
    bool first = true;
    for (const auto& [title, text] : sections) {
        QTextBlockFormat titleBlock;
        titleBlock.setTopMargin(first ? 0 : 16);
        titleBlock.setBottomMargin(3);
        // A cleared document still holds one empty block. The first section formats that block;
        // inserting another would leave an empty paragraph above the text.
        if (first)
            cursor.setBlockFormat(titleBlock);
        else
            cursor.insertBlock(titleBlock);
        if (title.isEmpty()) {
            cursor.insertText(text, failed);
            first = false;
            continue;
        }
        cursor.insertText(title, divider);
        // A thin full-width rule under the title.
        QTextBlockFormat hairline;
        hairline.setProperty(QTextFormat::BlockTrailingHorizontalRulerWidth, QTextLength(QTextLength::PercentageLength, 100));
        hairline.setLineHeight(1, QTextBlockFormat::FixedHeight);
        cursor.insertBlock(hairline);
        // The explicit plain format ends the hairline: a block inserted without one would take
        // over the ruler and the one-pixel height, and the body text would be squashed.
        cursor.insertBlock(QTextBlockFormat());
        QString shown = text;
        // Line breaks at the end of a text would show as empty lines before the next heading, on
        // top of its margin of 16.
        while (shown.endsWith(u'\n'))
            shown.chop(1);
        cursor.insertText(shown, body);
        first = false;
    }
    m_preview->document()->clearUndoRedoStacks();
    // The view's own cursor went along with the insertions: back to the
    // start, or a later resize would scroll to the end to show it.
    m_preview->moveCursor(QTextCursor::Start);
    // Comes after moveCursor, which scrolls the view to the start and would undo the restored
    // place.
    bar->setValue(same ? int(fraction * bar->maximum()) : 0);
    // Recorded last, because `same` above compares with the view of the previous draw.
    m_drawnView = m_view;
}

// These read the text back from the labels, so they give what the last refresh() put on screen.
QString AutoPromptDialog::caption() const { return m_caption->text(); }
QString AutoPromptDialog::title() const { return m_title->text(); }
QString AutoPromptDialog::banner() const { return m_banner->text(); }
QString AutoPromptDialog::total_note() const { return m_totalNote->text(); }
QString AutoPromptDialog::list_caption() const { return m_listCaption->text(); }
QString AutoPromptDialog::footer_count() const { return m_count->text(); }

void AutoPromptDialog::proceed()
{
    const QStringList selected = selection();
    // The buttons are disabled or hidden in these cases, but the method can also be called
    // directly, and the host is used below without another test.
    if (selected.isEmpty() || m_failed || !m_host)
        return;
    try {
        // A failure leaves the window open with its check marks as they were, so the user can
        // change them and try again; it closes once the host has returned normally.
        m_host->save_composition(selected);
    } catch (const std::exception& error) {
        show_error(this, QStringLiteral("Auto 설정"), QString::fromUtf8(error.what()));
        return;
    }
    close();
}

void AutoPromptDialog::edit()
{
    const QStringList selected = selection();
    if (selected.isEmpty() || m_failed || !m_host)
        return;
    try {
        m_host->edit_composition(selected);
    } catch (const std::exception& error) {
        show_error(this, QStringLiteral("Auto 설정"), QString::fromUtf8(error.what()));
        return;
    }
    // Hidden rather than closed, so the widget keeps its check marks and view while the host
    // carries on with the edit.
    hide();
}

AutoPromptDialog* open_auto_prompt_dialog(QWidget* parent, const Json& data, PromptFormHost* host, bool readOnly,
                                          bool pending)
{
    // The constructor throws for data that is not modular or does not compile. That reaches the
    // caller from this line, before any window is shown.
    auto* dialog = new AutoPromptDialog(parent, data, host, readOnly, pending);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

} // namespace qo::ui::prompt_forms
