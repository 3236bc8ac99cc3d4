/*
 * Builds the prompt editing panel and keeps its controls in step with the prompt picked in it.
 * build() creates the widget, registers it as the controller's view, has the picker filled and
 * loads the first prompt. From then on clicks go to the controller through guarded(), and the
 * controller answers through view methods such as show_texts() and refresh(). What may be edited
 * or saved is worked out afresh from the controller's state and the text in the two boxes. The
 * flags m_built and m_syncing hold that work back during set-up and while texts are being
 * replaced.
 */
#include "ui/prompts/prompt_editor.h"

#include "core/prompts/auto_module_profiles.h"
#include "core/prompts/custom_auto.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/text_util.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "utils/logging.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qo::ui::prompts {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }
using qo::prompts::text::str;
// Drops white space from the end only, line breaks included: for "ab \n" the index steps from 4
// down to 2 and "ab" is returned. Empty or all-blank text ends at index 0 and gives an empty
// string.
QString rstrip(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

QLabel* textLabel(QWidget* parent, const QString& text, const char* color, int size, bool bold = false)
{
    auto* label = new QLabel(text, parent);
    label->setFont(hub::font(size, bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(color)));
    return label;
}

QPlainTextEdit* textBox(QWidget* parent)
{
    auto* box = new QPlainTextEdit(parent);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setFont(hub::font(11));
    box->setFrameShape(QFrame::NoFrame);
    box->setUndoRedoEnabled(true);
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; padding: 14px 16px;"
                                      " selection-background-color: %3; selection-color: %2; }")
                           .arg(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::INK),
                                QString::fromLatin1(hub::SOFT)));
    // Measured from the box's own font, so setFont() has to come first.
    const QFontMetrics metrics(box->font());
    // Room for eleven lines plus the 14px padding above and below from the style sheet: with a
    // line spacing of 18 that is 11 * 18 + 28 = 226 pixels. The padding and this 28 have to change
    // together.
    box->setMinimumHeight(metrics.lineSpacing() * 11 + 28);
    return box;
}

} // namespace

// The panel is registered with set_view() before the controller is asked for options or a prompt,
// since the controller reaches the panel through that view. The widget belongs to parent by Qt's
// rules; with a null parent the caller has to delete it. The controller is kept by reference and
// must outlive the use of the panel.
PromptEditor* PromptEditor::build(PromptEditorController& controller, QWidget* parent)
{
    // The rounded buttons need the style table before they are first drawn.
    QWidget* window = controller.window() ? controller.window() : (parent ? parent->window() : nullptr);
    if (window && !hub::is_configured(window))
        hub::initialize_window(window);
    auto* editor = new PromptEditor(controller, parent);
    controller.set_view(editor);
    // Unregisters the panel when it is destroyed, but leaves the view alone if another panel has
    // been registered since. The cast is needed because PromptEditorView is a second base class,
    // whose address differs from that of the QWidget part.
    QObject::connect(editor, &QObject::destroyed, &controller, [&controller, editor] {
        if (controller.view() == static_cast<PromptEditorView*>(editor))
            controller.set_view(nullptr);
    });
    controller.refresh_prompt_options(QStringLiteral("default"));
    // refresh_dirty() returns at once until this is set, so view calls that arrive while the
    // picker is being filled compute no saved state. It has to be set before the first load, or
    // that load would leave the saved label and the save button untouched.
    editor->m_built = true;
    if (controller.embedded()) {
        // The load runs on a later turn of the event loop, and either object may be gone by then:
        // the editor, as context object, takes the timer's call with it, while the QPointer turns
        // null if the controller is destroyed.
        QPointer<PromptEditorController> guard(&controller);
        QTimer::singleShot(0, editor, [editor, guard] {
            if (guard)
                editor->guarded([guard] { guard->refresh_embedded_prompt(); });
        });
    } else if (!controller.prompt_options().isEmpty()) {
        // Signed out, the store cannot be opened: the window still opens with the hint.
        try {
            // Without a selected key nothing is loaded. In both handlers below, std::nullopt
            // leaves the version lines as they are and replaces just the profile line.
            if (const auto key = controller.selected_key())
                controller.load_prompt_into_editor(*key);
        } catch (const qo::prompts::PromptConflict&) {
            editor->set_profile(QString::fromUtf8("로그인 후 프롬프트 계정을 확인하면 자동으로 표시됩니다."), std::nullopt);
        } catch (const qo::Error& error) {
            editor->set_profile(QString::fromUtf8("현재 적용본을 읽지 못했습니다: ") + error.message(), std::nullopt);
        }
    } else {
        editor->show_empty();
    }
    editor->select_tab(QStringLiteral("user"));
    return editor;
}

PromptEditor::PromptEditor(PromptEditorController& controller, QWidget* parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("PromptEditor"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new hub::Panel(this);
    outer->addWidget(panel);
    auto* body = new QVBoxLayout(panel->body());
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    QWidget* in = panel->body();
    PromptWindowHost& windows = controller.windows();

    // 1. Header.
    auto* header = new QHBoxLayout;
    header->addWidget(textLabel(in, u("프롬프트 설정"), hub::INK, 12, true));
    header->addStretch(1);
    m_newAuto = new hub::Button(u("+ 새 Auto"), in);
    m_addPurpose = new hub::Button(u("+ 용처 추가"), in);
    // Decided once, when the panel is built: refresh() does not touch this button, nor the restore
    // button further down, which depends on has_version_restore().
    m_addPurpose->setEnabled(windows.has_prompt_assistant());
    header->addSpacing(8);
    header->addWidget(m_newAuto);
    header->addSpacing(8);
    header->addWidget(m_addPurpose);
    body->addLayout(header);
    body->addSpacing(16);

    // 2. Prompt row.
    body->addWidget(textLabel(in, u("프롬프트"), hub::MUTED, 9));
    body->addSpacing(6);
    auto* pickRow = new QHBoxLayout;
    m_picker = new QComboBox(in);
    m_picker->setEditable(false);
    m_picker->setAccessibleName(u("프롬프트"));
    pickRow->addWidget(m_picker, 1);
    m_badge = textLabel(in, u("사용 중"), hub::SUCCESS, 9);
    // Replaces the sheet that textLabel() set, so the text colour has to be given again along with
    // the background.
    m_badge->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 4px 8px; border-radius: 6px;")
                               .arg(QString::fromLatin1(hub::SUCCESS), QString::fromLatin1(hub::SUCCESS_BG)));
    pickRow->addSpacing(10);
    pickRow->addWidget(m_badge);
    m_useAuto = new hub::Button(u("이 Auto 사용"), in);
    pickRow->addSpacing(10);
    pickRow->addWidget(m_useAuto);
    body->addLayout(pickRow);
    body->addSpacing(14);

    // 3. Context row.
    auto* context = new QGridLayout;
    m_heading = textLabel(in, QString(), hub::INK, 10, true);
    m_detail = textLabel(in, QString(), hub::MUTED, 9);
    m_autoStatus = textLabel(in, QString(), hub::MUTED, 9);
    m_autoStatus->setWordWrap(true);
    context->addWidget(m_heading, 0, 0);
    context->addWidget(m_detail, 1, 0);
    context->addWidget(m_autoStatus, 2, 0);
    context->setVerticalSpacing(3);
    m_edit = new hub::Button(u("구성 · AI 수정"), in, QStringLiteral("HubPrimary.TButton"));
    // Spans the heading and detail rows, so it stays centred on those two whether or not the
    // status line in row 2 is shown.
    context->addWidget(m_edit, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    context->setColumnStretch(0, 1);
    context->setHorizontalSpacing(12);
    body->addLayout(context);
    body->addSpacing(16);

    // 4. Editor frame: tab strip and the two boxes in one cell.
    build_editor_frame(body, in);

    // 5. Action row.
    auto* actions = new QHBoxLayout;
    m_restore = new hub::Button(u("이전 복원"), in);
    m_restore->setEnabled(windows.has_version_restore());
    m_compare = new hub::Button(u("공식본 비교 · 계정"), in);
    m_saved = textLabel(in, QString(), hub::MUTED, 9);
    m_saved->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_save = new hub::Button(u("저장"), in, QStringLiteral("HubPrimary.TButton"));
    actions->addWidget(m_restore);
    actions->addSpacing(8);
    actions->addWidget(m_compare);
    actions->addWidget(m_saved, 1);
    actions->addSpacing(10);
    actions->addWidget(m_save);
    body->addLayout(actions);
    body->addSpacing(14);

    // 6.-7. Rule and version block.
    build_version_block(body, in);
    // Comes last because it connects to widgets that the stages above create; their pointers have
    // no initial value before that.
    connect_controls();
}

void PromptEditor::build_editor_frame(QVBoxLayout* body, QWidget* in)
{
    auto* frame = new QFrame(in);
    frame->setObjectName(QStringLiteral("PromptEditorFrame"));
    // The id selector keeps the border on this frame; a bare rule would reach the child widgets
    // too. The 1px layout margins below keep the children from covering the border.
    frame->setStyleSheet(QStringLiteral("#PromptEditorFrame { background: %1; border: 1px solid %2; }")
                             .arg(QString::fromLatin1(hub::WHITE), QString::fromLatin1(hub::LINE)));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(1, 1, 1, 1);
    frameLayout->setSpacing(0);
    auto* strip = new QWidget(frame);
    strip->setAutoFillBackground(true);
    strip->setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromLatin1(hub::TINT)));
    auto* stripLayout = new QHBoxLayout(strip);
    stripLayout->setContentsMargins(8, 6, 12, 6);
    stripLayout->setSpacing(8);
    m_userTab = new hub::FilterButton(u("User"), strip, true, true);
    m_systemTab = new hub::FilterButton(u("System"), strip, false, true);
    stripLayout->addWidget(m_userTab);
    stripLayout->addWidget(m_systemTab);
    stripLayout->addStretch(1);
    m_readState = textLabel(strip, QString(), hub::MUTED, 9);
    stripLayout->addWidget(m_readState);
    frameLayout->addWidget(strip);
    m_stack = new QStackedWidget(frame);
    m_user = textBox(m_stack);
    m_system = textBox(m_stack);
    m_user->setAccessibleName(u("User"));
    m_system->setAccessibleName(u("System"));
    // User goes in first and so has index 0, System index 1; select_tab() relies on these numbers.
    m_stack->addWidget(with_slim_scrollbar(m_user, m_stack));
    m_stack->addWidget(with_slim_scrollbar(m_system, m_stack));
    frameLayout->addWidget(m_stack, 1);
    body->addWidget(frame, 1);
    body->addSpacing(14);
}

void PromptEditor::build_version_block(QVBoxLayout* body, QWidget* in)
{
    auto* rule = new QFrame(in);
    rule->setFixedHeight(1);
    rule->setStyleSheet(QStringLiteral("background: %1;").arg(QString::fromLatin1(hub::LINE)));
    body->addWidget(rule);
    body->addSpacing(8);
    auto* versionRow = new QHBoxLayout;
    m_profile = textLabel(in, u("현재 적용본 확인 중"), hub::MUTED, 9);
    m_profile->setWordWrap(true);
    m_profile->setMaximumWidth(420);
    m_versionButton = new hub::Button(u("버전 정보"), in);
    versionRow->addWidget(m_profile, 1);
    // At its own width at the right: the label stops at 420, the rest is room.
    versionRow->addWidget(m_versionButton, 0, Qt::AlignRight | Qt::AlignVCenter);
    body->addLayout(versionRow);
    m_versions = textLabel(in, QString(), hub::MUTED, 9);
    // Starts hidden, which makes the first toggle_version() an opening one.
    m_versions->hide();
    body->addSpacing(4);
    body->addWidget(m_versions);
    body->addSpacing(5);
    auto* notice = textLabel(in, u("저장한 개인 프롬프트는 서비스 관리를 위해 관리자가 확인할 수 있습니다."), hub::MUTED, 9);
    notice->setWordWrap(true);
    body->addWidget(notice);
}

// Controls that reach the controller go through guarded(); the version button and the two tabs
// change only this panel and are called directly. The picker uses activated, which Qt emits for a
// choice by the user and not for setCurrentIndex(), so filling the list starts no load.
void PromptEditor::connect_controls()
{
    connect(m_newAuto, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.open_custom_auto(); }); });
    connect(m_addPurpose, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.open_add_purpose(); }); });
    connect(m_picker, &QComboBox::activated, this, [this] { guarded([this] { m_controller.on_prompt_mode_selected(); }); });
    connect(m_useAuto, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.use_selected_auto(); }); });
    connect(m_edit, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.open_prompt_assistant(); }); });
    connect(m_restore, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.open_prompt_backups(); }); });
    connect(m_compare, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.open_prompt_comparison(); }); });
    connect(m_save, &QPushButton::clicked, this, [this] { guarded([this] { m_controller.save_prompt_changes(); }); });
    connect(m_versionButton, &QPushButton::clicked, this, [this] { toggle_version(); });
    connect(m_userTab, &QPushButton::clicked, this, [this] { select_tab(QStringLiteral("user")); });
    connect(m_systemTab, &QPushButton::clicked, this, [this] { select_tab(QStringLiteral("system")); });
    // textChanged also fires when the program sets the text, so m_syncing tells a load from
    // typing.
    for (QPlainTextEdit* box : {m_user, m_system})
        connect(box, &QPlainTextEdit::textChanged, this, [this] {
            if (!m_syncing)
                refresh_dirty();
        });
}

// Logs a std::exception instead of letting it leave the slot, since Qt does not support exceptions
// passing through its signal delivery. The user sees nothing of it here, so an action that wants
// its failure shown has to report it itself, for example through message().
void PromptEditor::guarded(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        QO_LOG_ERROR(QStringLiteral("prompt editor action failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

// A selected label that is not in the list gives index -1, which leaves the picker without a
// choice and makes selected_label() return an empty string. Signals are blocked so that clearing
// and refilling does not reach a listener as a change of prompt.
void PromptEditor::set_options(const QStringList& labels, const QString& selected)
{
    const QSignalBlocker block(m_picker);
    m_picker->clear();
    m_picker->addItems(labels);
    m_picker->setCurrentIndex(labels.indexOf(selected));
}

QString PromptEditor::selected_label() const { return m_picker->currentIndex() < 0 ? QString() : m_picker->currentText(); }

void PromptEditor::show_texts(const QString& system, const QString& user)
{
    // Both boxes change under this flag, so the dirty check runs once at the end on the new pair;
    // otherwise it would also compare the new System text beside the old User text.
    m_syncing = true;
    for (auto [box, text] : {std::pair{m_system, system}, std::pair{m_user, user}}) {
        const bool enabled = box->isEnabled();
        box->setEnabled(true);
        box->setPlainText(text); // also clears the undo history
        box->document()->setModified(false);
        // Puts back the state from before, so loading a text does not decide whether a box can be
        // edited; that stays with refresh() and show_empty().
        box->setEnabled(enabled);
    }
    m_syncing = false;
    refresh_dirty();
}

QString PromptEditor::system_text() const { return m_system->toPlainText(); }
QString PromptEditor::user_text() const { return m_user->toPlainText(); }

void PromptEditor::set_profile(const QString& line, const std::optional<QString>& versions)
{
    m_profile->setText(line);
    if (versions)
        m_versions->setText(*versions);
}

void PromptEditor::set_auto_status(const QString& text) { m_autoStatus->setText(text); }
void PromptEditor::set_use_auto_enabled(bool enabled) { m_useAuto->setEnabled(enabled); }

// Without a value for active, no Auto counts as the one in use. With selected and active both
// "default" and needed false, the badge is shown and the use button and status line are hidden;
// with another active value the badge gives way to those two.
void PromptEditor::refresh(const std::optional<QString>& active, const QString& selected, bool needed)
{
    const Json& pack = m_controller.prompts();
    // value() throws on JSON that is not an object, so without a usable pack an empty object takes
    // the entry's place.
    const Json entry = pack.is_object() ? pack.value(toStd(selected), Json::object()) : Json::object();
    const bool modular = qo::prompts::is_modular(entry);
    const bool isDefault = selected == u("default");
    const bool isAuto = isDefault || qo::prompts::auto_name(selected, entry).has_value();
    // Nothing loaded from the store (signed out, or it could not be read):
    // there is nothing of the account's to edit or save.
    const bool loaded = m_controller.loaded();
    const bool readOnly = isDefault || modular || !loaded;
    const bool isActive = isAuto && active && *active == selected;
    m_badge->setVisible(isActive);
    m_useAuto->setVisible(isAuto && !isActive);
    m_autoStatus->setVisible(isAuto && (!isActive || needed || !active));
    m_heading->setText(isDefault ? u("항목별로 구성하는 Auto") : u("직접 편집하거나 AI로 수정"));
    m_detail->setText(isDefault ? u("사용할 항목을 선택하고 AI로 수정합니다.") : u("수정한 내용은 저장해야 적용됩니다."));
    m_edit->setText(isDefault ? u("구성 · AI 수정") : u("AI로 수정"));
    m_edit->set_style(isDefault ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("Hub.TButton"));
    // The Auto's composition editor is ours; every other prompt needs the
    // assistant. Neither has anything of the account's to work on unloaded.
    m_edit->setEnabled(loaded && (isDefault || m_controller.windows().has_prompt_assistant()));
    m_readState->setText(!loaded   ? u("읽기 전용")
                         : readOnly ? (modular ? u("자동 구성 · 읽기 전용") : u("이전 형식 · 전환 필요"))
                                    : u("직접 편집 가능"));
    // Locking is done by disabling the boxes; read-only mode is kept off.
    m_user->setReadOnly(false);
    m_system->setReadOnly(false);
    m_user->setEnabled(!readOnly);
    m_system->setEnabled(!readOnly);
    m_save->setText(u("저장"));
    m_save->setVisible(!readOnly);
    refresh_dirty();
}

// Compares the boxes with the stored prompt. A modular prompt keeps its own label and a disabled
// save button even if the texts differ, and an entry that is not an object counts as two empty
// texts.
void PromptEditor::refresh_dirty()
{
    if (!m_built)
        return;
    const auto key = m_controller.selected_key();
    const Json& pack = m_controller.prompts();
    const Json entry = key && pack.is_object() ? pack.value(toStd(*key), Json::object()) : Json::object();
    const bool modular = qo::prompts::is_modular(entry);
    const QString storedSystem = entry.is_object() ? str(entry.value("system", Json())) : QString();
    const QString storedUser = entry.is_object() ? str(entry.value("user", Json())) : QString();
    // Empty boxes of an editor that loaded nothing (signed out) are no edit
    // of the pack the list was built from, and nothing of theirs is saved.
    const bool loaded = m_controller.loaded();
    // System ignores white space at both ends, User just at its end. A blank line added on top of
    // the User text is therefore a change, while the same line on top of the System text is not;
    // trailing line breaks count in neither.
    const bool modified = loaded && (m_system->toPlainText().trimmed() != storedSystem.trimmed() ||
                                     rstrip(m_user->toPlainText()) != rstrip(storedUser));
    m_saved->setText(!loaded   ? QString()
                     : modular  ? u("저장된 구성")
                     : modified ? u("저장 전 변경 있음")
                                : u("저장됨"));
    m_save->setEnabled(!modular && modified);
}

// Any name other than "system" shows the User box.
void PromptEditor::select_tab(const QString& name)
{
    m_tab = name;
    m_stack->setCurrentIndex(name == u("system") ? 1 : 0);
    m_userTab->set_selected(name != u("system"));
    m_systemTab->set_selected(name == u("system"));
}

void PromptEditor::toggle_version()
{
    // isHidden() reports the label's own flag. isVisible() would also be false while a parent is
    // not shown, and the toggle would then try to open lines that are already open.
    const bool show = m_versions->isHidden();
    m_versions->setVisible(show);
    m_versionButton->setText(show ? u("버전 접기") : u("버전 정보"));
}

void PromptEditor::show_empty()
{
    show_texts(QString(), u("프롬프트를 찾을 수 없습니다."));
    // Disabled so that the notice cannot be edited as if it were a prompt; the next refresh()
    // decides again.
    m_user->setEnabled(false);
    m_system->setEnabled(false);
}

void PromptEditor::message(const QString& kind, const QString& title, const QString& text)
{
    const QMessageBox::Icon icon = kind == u("error")     ? QMessageBox::Critical
                                   : kind == u("warning") ? QMessageBox::Warning
                                                          : QMessageBox::Information;
    QWidget* owner = m_controller.window() ? m_controller.window() : window();
    // open() returns at once, so the caller does not wait for the user. The box therefore has to
    // live on the heap and delete itself when closed.
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, owner);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace qo::ui::prompts
