/*
 * Builds a window that shows the current hotkeys and settings, explains how captures are used and
 * hosts the prompt editor on its own tab, and runs that window in an event loop of its own. The
 * constructor copies options and loaded settings into members first, then creates the prompt
 * controller and only then the widgets, because the summary tab and the editor read what was set
 * before them. A recorded chord goes from HotkeyEntry through saveKey into config.yaml, then into
 * the held member and m_settings, then into the guide labels and the detail text, and last out as
 * a marker line on descriptor 1. A timer keeps comparing the account binding and closes the window
 * once it no longer matches.
 */
#include "ui/prompts/settings_prompt_window.h"

#include "core/documents/document_catalog.h"
#include "core/hub/hub_preferences.h"
#include "core/prompts/prompt_pack.h"
#include "core/prompts/store_binding.h"
#include "ui/prompts/prompt_editor.h"
#include "ui/prompts/prompt_windows.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_panels.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "ui/toolkit/topmost_hold.h"
#include "ui/toolkit/window_geometry.h"
#include "ui/toolkit/window_icon.h"
#include "utils/app_identity.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/settings.h"
#include "utils/settings_model.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <unistd.h>

namespace qo::ui::prompts {

namespace {

QString u(const char* text) { return QString::fromUtf8(text); }
QString yn(bool on) { return on ? u("켜짐") : u("꺼짐"); }
QString shown(const QString& hotkey) { return hotkey_display::display_hotkey(hotkey); }

// The transparent background lets the label take the colour of the card or box it lies on. Callers
// that want another colour replace the whole style sheet and so have to repeat that part.
QLabel* line(QWidget* parent, const QString& text, bool muted = false, int size = 10, bool bold = false)
{
    auto* label = new QLabel(text, parent);
    label->setFont(hub::font(size, bold));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                             .arg(QString::fromLatin1(muted ? hub::MUTED : hub::INK)));
    return label;
}

// A card with a bold title; returns its content layout.
QVBoxLayout* section(QWidget* parent, QVBoxLayout* into, const QString& title)
{
    auto* panel = new hub::Panel(parent);
    // The layout belongs to the panel's body, so what callers add to the returned layout later
    // still lands below the title inside the card.
    auto* layout = new QVBoxLayout(panel->body());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(line(panel->body(), title, false, 12, true));
    layout->addSpacing(14);
    into->addWidget(panel);
    into->addSpacing(14);
    return layout;
}

} // namespace

bool write_marker(const char* marker)
{
    // Marker and line feed share one buffer so that a single write carries the whole line. A short
    // write, or -1 on an error, differs from the buffer size and gives false.
    const QByteArray bytes = QByteArray(marker) + '\n';
    return ::write(1, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

// Named keys go through the switch; function keys, letters and digits are computed from their
// offset in Qt's consecutive key ranges. What matches neither yields nothing, and HotkeyEntry then
// leaves its text as it is.
std::optional<QString> hotkey_key_name(int key)
{
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return u("enter");
    case Qt::Key_Escape:
        return u("esc");
    // Qt reports Shift+Tab as Key_Backtab, so both map to "tab"; the shift part of the chord comes
    // from the modifiers.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return u("tab");
    case Qt::Key_Backspace:
        return u("backspace");
    case Qt::Key_Delete:
        return u("delete");
    case Qt::Key_Insert:
        return u("insert");
    case Qt::Key_Home:
        return u("home");
    case Qt::Key_End:
        return u("end");
    case Qt::Key_PageUp:
        return u("pageup");
    case Qt::Key_PageDown:
        return u("pagedown");
    case Qt::Key_Up:
        return u("up");
    case Qt::Key_Down:
        return u("down");
    case Qt::Key_Left:
        return u("left");
    case Qt::Key_Right:
        return u("right");
    case Qt::Key_Space:
        return u("space");
    case Qt::Key_Print:
        return u("printscreen");
    default:
        break;
    }
    // The offset from F1 plus one is the number on the key: F5 lies 4 after F1, which gives "f5".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return u("f") + QString::number(key - Qt::Key_F1 + 1);
    // Qt uses the same key code with and without Shift, so letters come out in lower case: Key_C
    // is 2 after Key_A, and 'a' + 2 is "c".
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(char16_t('a' + (key - Qt::Key_A))));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar(char16_t('0' + (key - Qt::Key_0))));
    return std::nullopt;
}

// The modifiers are written in a fixed order, whatever order they were pressed in, so one
// combination has one spelling: Alt, Ctrl and C give "ctrl+alt+c". Without a modifier the result
// is the key name alone.
QString hotkey_chord(Qt::KeyboardModifiers modifiers, const QString& keyName)
{
    QStringList parts;
    if (modifiers & Qt::ControlModifier)
        parts << u("ctrl");
    if (modifiers & Qt::ShiftModifier)
        parts << u("shift");
    if (modifiers & Qt::AltModifier)
        parts << u("alt");
    parts << keyName;
    return parts.join(QLatin1Char('+'));
}

bool HotkeyEntry::event(QEvent* event)
{
    // Tab is a key of the chord here, not a focus move.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // QWidget's own event handling uses an unmodified Tab or Backtab to move the focus before
        // keyPressEvent is reached. Calling the handler here and returning true keeps the focus in
        // the entry.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QLineEdit::event(event);
}

void HotkeyEntry::keyPressEvent(QKeyEvent* event)
{
    // Accepted before anything is decided, so even an ignored key goes no further. Escape pressed
    // here is recorded as "esc" and does not reach the window's handler, which would close the
    // window.
    event->accept();
    const int key = event->key();
    // A modifier pressed alone records nothing; it counts through event->modifiers() once the main
    // key arrives.
    if (key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_AltGr ||
        key == Qt::Key_Meta)
        return;
    // This test comes before the name lookup, so Backspace empties the entry, with or without
    // modifiers, instead of being recorded. Saving an empty entry only produces a warning.
    if (key == Qt::Key_Backspace) {
        clear();
        return;
    }
    const auto name = hotkey_key_name(key);
    if (!name)
        return;
    // Each chord replaces the whole text, so pressing another combination corrects a wrong one
    // without clearing first.
    setText(hotkey_display::editable_hotkey(hotkey_chord(event->modifiers(), *name)));
}

void HotkeyEntry::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // Selecting is put off to the next turn of the event loop: when a mouse press gives the focus,
    // the rest of that press still places the text cursor and would drop a selection made here.
    QTimer::singleShot(0, this, &QLineEdit::selectAll);
}

SettingsPromptWindow::SettingsPromptWindow(const SettingsPromptWindowOptions& options, QWidget* parent) : QWidget(parent)
{
    m_baseDir = options.base_dir.isEmpty() ? paths::get_base_dir() : options.base_dir;
    // Loaded once and kept; later only saveKey changes m_settings, so the texts of the window show
    // this state and not later edits to the file by others.
    m_settings = qo::settings::load_config();
    const qo::settings::Settings& settings = m_settings;
    m_hotkey = options.hotkey;
    // value_or looks only at whether the option is present: a missing one falls back to the
    // setting, while a present but empty string is kept. The single capture hotkey above is taken
    // from the options as given.
    m_multiHotkey = options.multi_hotkey.value_or(settings.multi_toggle());
    m_historyHotkey = options.history_hotkey.value_or(settings.history_hotkey());
    m_documentHotkey = settings.document_hotkey();
    m_appName = options.app_name.value_or(QString::fromLatin1(identity::PRODUCT_NAME));
    m_title = options.title.value_or(identity::window_title(u("도움말 및 상태")));
    m_modeName = options.mode_name.value_or(mode_display_name(options.mode_key));

    const Json pack = load_prompts(m_baseDir);
    QStringList keys;
    for (auto it = pack.begin(); it != pack.end(); ++it)
        keys << toQ(it.key());
    // When the loaded pack has no entries, the keys are read another way so that the mode list can
    // still be filled. The summary and the detail text both have a line of their own for an empty
    // m_modes.
    if (keys.isEmpty())
        keys = read_prompt_keys_fallback(m_baseDir);
    m_modes = build_available_modes(keys, documents::resolve_document_order_path());

    HelpDialogOptions controllerOptions;
    controllerOptions.base_dir = m_baseDir;
    controllerOptions.title = m_title;
    controllerOptions.settings = m_settings;
    controllerOptions.prompts = pack;
    controllerOptions.embedded = false;
    controllerOptions.window = this;
    controllerOptions.windows = &prompt_windows();
    // Needed before PromptEditor::build, which takes the controller by reference, and before the
    // timer starts, whose slot asks it for the account binding.
    m_controller = new HelpDialog(std::move(controllerOptions), this);
    // Themed before anything is built: a rounded button drawn before the
    // style table exists is a plain grey one.
    hub::initialize_window(this);

    apply_window_icon(this);
    setWindowTitle(m_title);
    // The designed 900 × 880 (at least 780 × 780), never larger than the
    // screen's free area less the title bar and borders.
    place_window(this, QSize(900, 880), QSize(780, 780));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addWidget(line(this, u("Q U I L L O R B I T  /  도움말"), false, 9));
    // Replaces the style sheet that line() has set on the first label, so the heading is drawn in
    // the accent colour instead of the normal ink.
    outer->itemAt(0)->widget()->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(hub::PURPLE)));
    outer->addWidget(line(this, u("도움말 및 상태"), false, 24, true));
    outer->addWidget(line(this, u("단축키와 현재 설정을 확인하고 프롬프트를 관리하세요."), true, 10));
    outer->addSpacing(18);
    m_tabs = new QTabWidget(this);
    // Must come after the hotkeys, the mode name, m_settings and m_modes are set, because
    // buildSummary reads them all. addTab takes over the returned page, which is created without a
    // parent.
    m_tabs->addTab(buildSummary(), u("요약"));
    auto* detailPage = new QWidget(m_tabs);
    auto* detailLayout = new QVBoxLayout(detailPage);
    QVBoxLayout* detailCard = section(detailPage, detailLayout, u("상세 정보"));
    m_detail = new QPlainTextEdit(detailPage);
    m_detail->setReadOnly(true);
    m_detail->setFont(hub::font(11));
    detailCard->addWidget(m_detail, 1);
    m_tabs->addTab(detailPage, u("상세"));
    // The editor keeps its own height and scrolls inside the tab where the
    // window is lower than it (a small screen, a large scale): squeezed, its
    // rows would overlap and the text boxes shrink to a line.
    m_promptScroll = new QScrollArea(m_tabs);
    m_promptScroll->setWidgetResizable(true);
    m_promptScroll->setFrameShape(QFrame::NoFrame);
    auto* promptPage = new QWidget(m_promptScroll);
    auto* promptLayout = new QVBoxLayout(promptPage);
    promptLayout->setContentsMargins(0, 12, 0, 12);
    m_editor = PromptEditor::build(*m_controller, promptPage);
    promptLayout->addWidget(m_editor);
    m_promptScroll->setWidget(promptPage);
    m_tabs->addTab(with_slim_scrollbar(m_promptScroll, m_tabs), u("프롬프트 편집"));
    // Not focused by the wheel either, so that scrolling over it never selects.
    m_editor->picker()->setFocusPolicy(Qt::StrongFocus);
    // Sends the picker's events through eventFilter first, which looks at the picker's focus to
    // decide where a wheel turn goes.
    m_editor->picker()->installEventFilter(this);
    outer->addWidget(m_tabs, 1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* copy = new hub::Button(u("전체 복사"), this);
    auto* close = new hub::Button(u("닫기"), this, QStringLiteral("HubPrimary.TButton"));
    footer->addWidget(copy);
    footer->addSpacing(8);
    footer->addWidget(close);
    outer->addLayout(footer);
    connect(copy, &QPushButton::clicked, this, &SettingsPromptWindow::copy_all);
    connect(close, &QPushButton::clicked, this, &QWidget::close);

    // The guide labels and the detail view were created empty; this first fill uses the same path
    // as the update after a saved hotkey, so both always get their text from one place.
    refreshDetailText();

    m_accountTimer = new QTimer(this);
    // Twice a second, so a sign-out or a change of account is noticed within about half a second
    // while the event loop runs.
    m_accountTimer->setInterval(500);
    connect(m_accountTimer, &QTimer::timeout, this, &SettingsPromptWindow::watchAccount);
    m_accountTimer->start();
}

SettingsPromptWindow::~SettingsPromptWindow() = default;

// Stacks the cards in a scroll area. Labels whose text contains a hotkey are created empty and
// kept in members for refreshGuide; the settings facts and the mode list are written once and do
// not change while the window is open.
QWidget* SettingsPromptWindow::buildSummary()
{
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 12, 0, 12);
    scroll->setWidget(content);

    const qo::settings::Settings& settings = m_settings;
    QVBoxLayout* keysCard = section(content, layout, u("단축키 · 현재 설정"));
    auto* grid = new QGridLayout;
    grid->setColumnMinimumWidth(0, 155);
    m_hotkeyEntry = new HotkeyEntry(hotkey_display::editable_hotkey(m_hotkey), content);
    // The visible caption is a separate label with no link to the entry, so assistive tools need
    // the name set here.
    m_hotkeyEntry->setAccessibleName(u("화면 캡처"));
    m_multiEntry = new HotkeyEntry(hotkey_display::editable_hotkey(m_multiHotkey), content);
    m_multiEntry->setAccessibleName(u("다중 캡처"));
    m_hotkeySave = new hub::Button(u("변경"), content);
    m_multiSave = new hub::Button(u("변경"), content);
    grid->addWidget(line(content, u("화면 캡처"), true), 0, 0);
    grid->addWidget(m_hotkeyEntry, 0, 1);
    grid->addWidget(m_hotkeySave, 0, 2);
    grid->addWidget(line(content, u("다중 캡처"), true), 1, 0);
    grid->addWidget(m_multiEntry, 1, 1);
    grid->addWidget(m_multiSave, 1, 2);
    grid->addWidget(line(content, u("작업 기록"), true), 2, 0);
    // This hotkey and the document hotkey below cannot be changed in this window. Plain labels are
    // enough for them, and no member is kept to update them.
    grid->addWidget(line(content, shown(m_historyHotkey)), 2, 1);
    grid->addWidget(line(content, u("문서·기록지 선택"), true), 3, 0);
    grid->addWidget(line(content, shown(m_documentHotkey)), 3, 1);
    keysCard->addLayout(grid);
    auto* facts = new QGridLayout;
    const QList<std::pair<QString, QString>> rows = {
        {u("모드"), m_modeName},
        {u("알림 표시"), yn(settings.show_notification())},
        {u("작업 기록 저장"), yn(settings.save_history())},
        {u("검사·문서 환자별 저장"), yn(settings.save_specimen())},
        {u("디버그 저장"), yn(settings.save_artifacts())},
    };
    // Two columns, filled row by row: i = 3 goes to row 3 / 2 = 1, column 3 % 2 = 1, and the fifth
    // fact, i = 4, stands alone in row 2, column 0.
    for (int i = 0; i < rows.size(); ++i)
        facts->addWidget(line(content, rows[i].first + u("   ") + rows[i].second, true, 9), i / 2, i % 2);
    keysCard->addSpacing(8);
    keysCard->addLayout(facts);
    auto* speech = new QHBoxLayout;
    speech->addWidget(line(content, u("음성 받아쓰기 · MAI-Transcribe-2"), true, 9), 1);
    auto* speechButton = new hub::Button(u("음성 설정"), content);
    speech->addWidget(speechButton);
    keysCard->addSpacing(8);
    keysCard->addLayout(speech);
    connect(m_hotkeySave, &QPushButton::clicked, this, &SettingsPromptWindow::save_hotkey);
    connect(m_multiSave, &QPushButton::clicked, this, &SettingsPromptWindow::save_multi_hotkey);
    connect(speechButton, &QPushButton::clicked, this, &SettingsPromptWindow::open_speech_settings);

    QVBoxLayout* usage = section(content, layout, u("사용 방법"));
    usage->addWidget(line(content, u("일반 캡처  ·  화면 한 장을 바로 처리"), false, 10, true));
    m_singleGuide = line(content, QString(), true);
    usage->addWidget(m_singleGuide);
    usage->addSpacing(8);
    usage->addWidget(line(content, u("여러 장을 한 번에 보내기"), false, 11, true));
    auto* flow = new QHBoxLayout;
    const QList<std::pair<QString, QString>> steps = {
        {u("다중 캡처 시작"), u("첫 캡처 화면이 바로 열립니다")},
        {u("화면 캡처 반복"), u("필요한 화면을 계속 모읍니다")},
        {u("다중 캡처 다시 누르기"), u("모은 화면을 한 번에 전송합니다")},
    };
    for (int i = 0; i < steps.size(); ++i) {
        // The arrow goes in front of every box but the first, so three steps get two arrows.
        if (i > 0)
            flow->addWidget(line(content, u("→"), true, 17));
        auto* box = new QFrame(content);
        // A style sheet without a selector also reaches the labels inside the box, which is why
        // line() and the accent colours below state a transparent background of their own.
        box->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px;").arg(QString::fromLatin1(hub::SOFT)));
        auto* boxLayout = new QVBoxLayout(box);
        auto* number = line(box, QStringLiteral("0%1").arg(i + 1), false, 15, true);
        auto* title = line(box, steps[i].first, false, 10, true);
        for (QLabel* accent : {number, title})
            accent->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(hub::PURPLE)));
        auto* keyLabel = line(box, QString());
        // Appended in the order of the steps. refreshGuide pairs label i with key i of its own
        // list, so the two orders have to stay the same.
        m_stepKeys << keyLabel;
        boxLayout->addWidget(number);
        boxLayout->addWidget(title);
        boxLayout->addWidget(keyLabel);
        boxLayout->addWidget(line(box, steps[i].second, true, 9));
        flow->addWidget(box, 1);
    }
    usage->addLayout(flow);
    usage->addWidget(line(content, u("가운데 ‘화면 캡처’는 여러 번, 마지막 ‘다중 캡처’는 한 번 더 누릅니다."), true, 9));
    usage->addWidget(line(content, u("수집 중에는 AI로 보내지 않습니다. 5분간 추가 입력이 없으면 전송 없이 폐기됩니다."), true, 9));

    QVBoxLayout* documents = section(content, layout, u("문서 작성 · 결과 확인"));
    m_documentGuide = line(content, QString(), true);
    documents->addWidget(m_documentGuide);

    QVBoxLayout* modes = section(content, layout, u("사용 가능한 AI 모드"));
    if (m_modes.isEmpty())
        modes->addWidget(line(content, u("- prompts.yaml의 프롬프트 키를 기준으로 표시됩니다."), true));
    for (const auto& [name, description] : m_modes) {
        modes->addWidget(line(content, name, false, 10, true));
        modes->addWidget(line(content, description, true, 9));
    }
    // Takes up the spare height in a tall window, so the cards stay at the top instead of being
    // spread out.
    layout->addStretch(1);
    return scroll;
}

void SettingsPromptWindow::refreshGuide()
{
    if (m_singleGuide)
        m_singleGuide->setText(shown(m_hotkey) + u("  → 영역 선택 → 즉시 AI 전송 → 결과 복사"));
    // These follow the three steps of the flow: the multi-capture key starts collecting, the
    // normal capture key adds a page, and the multi-capture key again sends them. The loop stops
    // at the shorter of the two lists.
    const QStringList keys = {m_multiHotkey, m_hotkey, m_multiHotkey};
    for (int i = 0; i < m_stepKeys.size() && i < keys.size(); ++i)
        m_stepKeys[i]->setText(shown(keys[i]));
    if (m_documentGuide)
        m_documentGuide->setText(u("문서·기록지  ") + shown(m_documentHotkey) + u("  → 종류 선택 → 화면 캡처\n") +
                                 u("이전 결과  ") + shown(m_historyHotkey) + u("  또는 트레이의 ‘작업 기록 열기’"));
}

void SettingsPromptWindow::refreshDetailText()
{
    refreshGuide();
    if (m_detail)
        m_detail->setPlainText(build_detail_message());
}

// Composes the whole text anew from the held hotkeys, m_settings and m_modes on each call. The
// detail tab and copy_all both use it, so a copy contains a hotkey saved a moment ago.
QString SettingsPromptWindow::build_detail_message() const
{
    const qo::settings::Settings& settings = m_settings;
    const QString capture = shown(m_hotkey);
    const QString multi = shown(m_multiHotkey);
    const QString document = shown(m_documentHotkey);
    const QString history = shown(m_historyHotkey);
    QStringList lines = {
        m_appName + u(" - AI 화면 캡처 도구"),
        QString(),
        u("[현재 설정]"),
        u("- 일반 캡처: ") + capture,
        u("- 다중 캡처 토글: ") + multi,
        u("- 문서·기록지 선택: ") + document,
        u("- 작업 기록 열기: ") + history,
        u("- 모드: ") + m_modeName,
        u("- 작업 기록 저장: ") + yn(settings.save_history()),
        u("- 검사·문서 환자별 저장: ") + yn(settings.save_specimen()),
        u("- 알림 표시: ") + yn(settings.show_notification()),
        u("- 원격 클립보드 동기화: ") + yn(settings.remote_clipboard_sync()),
        QString(),
        u("[단일 캡처]"),
        u("1) ") + capture + u(" 키를 눌러 캡처를 시작합니다."),
        u("2) 마우스로 영역을 드래그해 선택합니다."),
        u("3) AI가 이미지 유형을 자동 감지해 추출·포맷팅합니다."),
        u("4) 결과가 자동으로 클립보드에 복사됩니다."),
        QString(),
        u("[문서·기록지 선택]"),
        u("1) ") + document + u(" 키를 눌러 분류된 문서 선택 창을 엽니다."),
        u("2) 회송서, 소견서, 진단서, 차트·기록지 또는 진료 도움 항목을 선택합니다."),
        u("3) 캡처가 필요한 항목은 환자 화면을 선택하면 AI가 해당 형식으로 작성합니다."),
        u("   * 선택창은 항상 한 개만 표시되며, 캡처가 끝난 뒤 AI 작성 중에는 D로 다음 문서를 바로 시작할 수 있습니다."),
        u("   * 차트·기록지: 입원기록지 현병력, 퇴원요약지, 기관지내시경 기록지 양식"),
        u("   * 회송서·소견서·진단서: 상·하급기관 회송서, 의사/비급여 약제 소견서, 입원/외래 진단서"),
        u("   * 진료 도움: 항생제 적절성 리뷰, 신기능별 항생제 용량표"),
        u("   * 기관지내시경 양식은 즉시 복사되고 항생제 용량표는 로컬 자료를 열어 AI를 사용하지 않습니다."),
        u("- 트레이의 '문서 캡처 환자별 저장'이 꺼져 있으면 한 번 캡처한 뒤 즉시 작성·복사합니다."),
        u("- 켜져 있으면 첫 화면 뒤 ") + capture + u("로 같은 환자의 자료를 추가하고 ") + document +
            u("로 작성·저장합니다."),
        u("   * 등록번호가 보이지 않으면 버퍼를 유지하므로 번호가 보이는 화면을 추가하세요."),
        u("   * 트레이의 '현재 문서 작업 취소'로 수집 중인 화면을 폐기할 수 있습니다."),
        u("   * 비급여 약제 소견서는 캡처 뒤 실제 투여 제품명을 확인하며, 환자 이미지는 제품 검색에 보내지 않습니다."),
        QString(),
        u("[다중 캡처 — 여러 페이지를 한 검사로]"),
        u("1) ") + multi + u("를 누르면 다중 캡처가 시작되고 첫 영역 선택이 열립니다."),
        u("2) 첫 장 이후에는 ") + capture + u("로 다음 페이지를 차례로 캡처합니다."),
        u("3) ") + multi + u("를 다시 누르면 누적 이미지를 한 번에 AI로 보냅니다."),
        u("4) 결과 복사 후 단일 모드로 자동 복귀합니다."),
        u("   * 트레이에는 시작/끝 버튼을 두지 않으며 단축키로만 전환합니다."),
        u("   * 5분간 입력이 없으면 버퍼를 폐기하고 모드를 종료합니다."),
        QString(),
        u("[기록 및 저장 검토]"),
        u("- ") + history + u(" 또는 트레이의 '작업 기록 열기'에서 결과를 검색·복사합니다."),
        u("- '저장 검토 대시보드'에서는 환자별 자동 저장 결과와 검토 필요 항목을 확인합니다."),
        u("- 항목을 선택하면 우측 상세 창에서 검토 사유와 캡처 근거를 확인하고 재시도할 수 있습니다."),
        u("- '일반 캡처 환자별 저장'과 '문서 캡처 환자별 저장'은 트레이에서 각각 켜고 끕니다."),
        QString(),
        u("[자동 감지 및 AI 문서 모드]"),
    };
    if (m_modes.isEmpty())
        lines << u("- prompts.yaml의 프롬프트 키를 기준으로 표시됩니다.");
    for (const auto& [name, description] : m_modes)
        lines << u("- ") + name + u(": ") + description;
    lines << QString() << u("[최근 기능과 팁]")
          << u("- 프롬프트 편집의 'AI로 수정'에서 이미지·원문과 원하는 출력을 넣으면 자동으로 수정·시험하고, 실패 시 "
               "최대 3회 추가 보완합니다. 회차별 결과를 비교한 뒤 적용하세요.")
          << u("- 프롬프트 저장 전 prompts.yaml은 prompt_backups 폴더에 자동 백업되며 이전 버전을 복원할 수 있습니다.")
          << u("- PCR Panel처럼 여러 페이지가 한 검사인 경우 다중 캡처를 사용하세요.")
          << u("- 다중 모니터와 원격 데스크톱 클립보드 동기화를 지원합니다.")
          << u("- 새 버전은 트레이의 '업데이트 확인'에서 확인할 수 있습니다.");
    QString text = lines.join(QLatin1Char('\n'));
    // Strips all trailing white space and puts one line feed back, so the text ends in exactly one
    // whatever the last lines were.
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text + QLatin1Char('\n');
}

void SettingsPromptWindow::message(const QString& kind, const QString& title, const QString& text)
{
    // A kind other than "error" or "warning" is shown as plain information.
    const QMessageBox::Icon icon = kind == u("error")     ? QMessageBox::Critical
                                   : kind == u("warning") ? QMessageBox::Warning
                                                          : QMessageBox::Information;
    // open() returns at once, so callers go on while the box is still showing and the account
    // timer keeps running. The box therefore has to live on the heap and delete itself when
    // closed.
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Shared by both hotkeys. The file is written first and the members change only afterwards: an
// empty value or a failed save returns early, with held, m_settings and the guide texts still at
// the last saved state and no marker sent.
void SettingsPromptWindow::saveKey(qo::settings::Key key, HotkeyEntry* entry, QString& held, const QString& emptyText,
                         const QString& doneText)
{
    QString value = entry->text();
    // Brings the text to the form hotkey_chord produces, without spaces and in lower case: "Ctrl +
    // Shift + C" is stored as "ctrl+shift+c".
    value.remove(QRegularExpression(QStringLiteral("\\s+")));
    value = value.toLower();
    if (value.isEmpty()) {
        message(u("warning"), m_title, emptyText);
        return;
    }
    const QString path = QDir(m_baseDir).filePath(QStringLiteral("config.yaml"));
    bool created = false;
    try {
        created = qo::settings::create_config_file(path, {});
        qo::hub::save_settings(path, {{key, value}});
    } catch (const std::exception& error) {
        // The file is removed only if create_config_file reported making it in this call, so a
        // failed save leaves a configuration that was already there in place.
        if (created)
            QFile::remove(path);
        message(u("error"), m_title, u("저장 실패:\n") + QString::fromUtf8(error.what()));
        return;
    }
    // held refers to m_hotkey or m_multiHotkey. It must be set before refreshDetailText, which
    // builds the guide and the detail text from those members.
    held = value;
    m_settings = m_settings.with({{key, value}});
    entry->setText(hotkey_display::editable_hotkey(value));
    refreshDetailText();
    // Sent only once the file holds the new value, so a reader that reloads on this line finds it.
    // The result is not checked: the hotkey is stored either way.
    write_marker(RELOAD_CONFIG_MARKER);
    message(u("info"), m_title, doneText);
}

void SettingsPromptWindow::save_hotkey()
{
    saveKey(qo::settings::Key::Hotkey, m_hotkeyEntry, m_hotkey, u("단축키를 입력하세요."), u("단축키가 적용되었습니다."));
}

void SettingsPromptWindow::save_multi_hotkey()
{
    saveKey(qo::settings::Key::MultiToggle, m_multiEntry, m_multiHotkey, u("다중 캡처 토글 단축키를 입력하세요."),
            u("다중 캡처 토글 단축키가 적용되었습니다."));
}

void SettingsPromptWindow::open_speech_settings()
{
    // Nothing is shown here when the marker was written. If the write fails, for instance because
    // descriptor 1 is closed, the message tells the user the way through the tray.
    if (!write_marker(OPEN_SPEECH_SETTINGS_MARKER))
        message(u("info"), u("음성 설정"), u("트레이의 음성 받아쓰기에서 음성 설정을 열어 주세요."));
}

void SettingsPromptWindow::copy_all()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        message(u("error"), m_title, u("복사 실패:\n") + u("클립보드를 사용할 수 없습니다."));
        return;
    }
    // Copies the full detail text whichever tab is in front.
    clipboard->setText(build_detail_message());
}

void SettingsPromptWindow::watchAccount()
{
    const Json identity = m_controller->binding();
    // Without a binding there is no account to compare with, so the window stays open.
    if (identity.is_null())
        return;
    try {
        qo::prompts::assert_identity(identity);
    } catch (const qo::Error&) {
        // Signed out or another account: this window's store is no longer the user's.
        close();
    }
}

bool SettingsPromptWindow::eventFilter(QObject* watched, QEvent* event)
{
    // A wheel turn that scrolls the tab past the prompt picker moves the tab,
    // not the selection; a picker the user has clicked into still takes it.
    if (m_editor && watched == m_editor->picker() && event->type() == QEvent::Wheel && !m_editor->picker()->hasFocus()) {
        // Scroll areas take wheel turns through their viewport, so the event is handed over there.
        // Returning true keeps the picker from handling it as well.
        QCoreApplication::sendEvent(m_promptScroll->viewport(), event);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsPromptWindow::keyPressEvent(QKeyEvent* event)
{
    // Reached only when the focused child has not consumed the key; the hotkey entries do consume
    // it.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns the status of the event loop, or 1 when an exception ends the run, for example one
// thrown while the window is being built.
int run_settings_prompt_window(int argc, char** argv, const SettingsPromptWindowOptions& options)
{
    const QString baseDir = options.base_dir.isEmpty() ? paths::get_base_dir() : options.base_dir;
    try {
        // A log file that cannot be set up does not stop the window; the reason goes to stderr and
        // the start continues.
        log::setup_file_logger(QDir(baseDir).filePath(QStringLiteral("help_dialog.log")));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    // Qt needs the application object before any widget, and it is declared outside the try block
    // so that it outlives the window.
    LoggingApplication app(argc, argv, QStringLiteral("Settings and prompt window callback failed"));
    install_korean_font_fallback();
    install_qt_korean_translations();
    int status = 0;
    try {
        // The window lives on the stack of this block, so it is destroyed before shutdown_logger
        // runs, also when an exception leaves the block.
        SettingsPromptWindow window(options);
        // On top for a moment so it surfaces over the window that was in front.
        auto* topmost = new TopmostHold(&window, 200);
        topmost->hold();
        window.show();
        window.raise();
        window.activateWindow();
        QO_LOG_INFO(QStringLiteral("Settings and prompt window ready"));
        status = app.exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        QO_LOG_EXCEPTION(QStringLiteral("Settings and prompt window failed: ") + QString::fromUtf8(error.what()),
                         log::describe_exception(error));
        status = 1;
    }
    log::shutdown_logger();
    return status;
}

} // namespace qo::ui::prompts
