/*
 * Runs the dictation window: it starts sessions made by the host and shows the transcript of each
 * model on its card. Sessions and listing threads report through m_events, other threads leave
 * commands in m_commands, and tick() drains both on the window's thread. m_failedAudio holds
 * recordings that can be retried; startSession() moves those outside the run to m_setAside, and
 * sessionDone() merges them back. A session, a microphone test or any result locks the mode
 * choice. Closing the window hides it, while shutdown() ends it.
 */
#include "ui/dictation/speech_dialog.h"

#include "core/dictation/transcription_slots.h"
#include "core/hub/hub_ipc.h"
#include "core/hub/hub_preferences.h"
#include "ui/dictation/microphone_test_dialog.h"
#include "ui/dictation/voice_settings_panel.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/topmost_hold.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/app_identity.h"
#include "utils/clipboard_text.h"
#include "utils/hotkey_display.h"
#include "utils/logging.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCheckBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qo::ui {

namespace {

const QString kNoTiming = QStringLiteral("응답 시간 —");
// A session that recorded nothing to transcribe (no microphone, silence):
// no slot has a transcript to finish.
const QString kNothingRecorded = QStringLiteral("전사할 음성이 녹음되지 않았습니다.");

// Drops fractions and clamps negatives to zero: 75.9 gives "01:15 / 05:00".
QString clockText(double seconds)
{
    const int whole = std::max(0, int(seconds));
    return QStringLiteral("%1:%2 / 05:00").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// The dictation window as the panel's owner.
class DialogOwner : public VoiceSettingsOwner {
public:
    explicit DialogOwner(SpeechDialog& dialog) : m_dialog(&dialog) {}
    dictation::SpeechPreferences preferences() const override
    {
        return m_dialog ? m_dialog->preferences() : dictation::SpeechPreferences{};
    }
    bool options_locked() const override
    {
        return m_dialog && (m_dialog->has_results() || m_dialog->session_running() || m_dialog->mic_test_open());
    }
    // Reports through done before returning; an exception from the store becomes the error text.
    void save(const dictation::SpeechChanges& changes, Done done) override
    {
        if (!m_dialog)
            return done({}, QStringLiteral("음성 창이 닫혔습니다."));
        try {
            done(m_dialog->persist_changes(changes), QString());
        } catch (const std::exception& error) {
            done({}, QString::fromUtf8(error.what()));
        }
    }
    void saved(const dictation::SpeechPreferences& stored) override
    {
        if (m_dialog)
            m_dialog->apply_saved_preferences(stored);
    }
    void open_voice() override
    {
        if (m_dialog)
            m_dialog->show_window();
    }

private:
    // Turns null when the dialog is destroyed. The panel shares this owner and may outlast the
    // dialog, so each method checks the pointer first.
    QPointer<SpeechDialog> m_dialog;
};

} // namespace

SpeechDialog::SpeechDialog(SpeechDialogHost& host, Setup setup)
    : m_host(host)
    , m_events(std::make_shared<dictation::SpeechEvents>())
    , m_realtime(*this)
{
    m_prefs = setup.preferences ? *setup.preferences : dictation::load_preferences();

    setWindowTitle(identity::window_title(QStringLiteral("음성 받아쓰기")));
    hub::initialize_window(this);
    setWindowFlag(Qt::WindowStaysOnTopHint, m_prefs.always_on_top);

    // Used for the restored geometry when there is no primary screen.
    QSize screenSize(1366, 768);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        screenSize = screen->size();
    const RestoredGeometry restored = restore_geometry(m_prefs, screenSize, setup.work_area);
    m_available = restored.available;

    // Creates the labels and cards that the calls below write to, so it has to come first.
    build();
    refresh_labels();
    m_hint->setText(shortcut_hint());
    for (const QString& slot : dictation::ALL_SLOTS())
        refresh_summary(slot);
    apply_layout();
    // Applied after the layout, so that the minimum size does not push it;
    // the window manager's frame is counted around the restored place.
    static const QRegularExpression pattern(QStringLiteral("^(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)$"));
    // "900x700+40+-10" gives a 900 by 700 window at (40, -10). Text of another shape leaves the
    // placement to the layout.
    const QRegularExpressionMatch m = pattern.match(restored.geometry);
    if (m.hasMatch()) {
        const QRect place(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt());
        place_window(this, place.size(), minimumSize(), place);
    }

    m_timer = new QTimer(this);
    // One shot at a time: tick() restarts the timer as its last step, so a slow tick does not pile
    // up timeouts.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &SpeechDialog::tick);
    m_timer->start(100);
    // The queued call moves the work to the window's thread, whichever thread put the event. A
    // wake-up that arrives during a tick is dropped; the timer restarted at the end of that tick
    // picks up what is left.
    m_events->setWaker([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!m_inTick && !m_closing)
                    tick();
            },
            Qt::QueuedConnection);
    });
    refreshMicrophones();
    connection_hint();

    if (setup.serve_settings) {
        // The channel passes requests to the bridge, and tick() gives the bridge access to this
        // window through process().
        m_server = std::make_unique<hub_ipc::PipeServer>(
            [this](const Json& request) { return m_bridge.handle_request(request); },
            QString::fromLatin1(qo::hub::SPEECH_ENDPOINT));
        try {
            m_server->start();
        } catch (const std::exception& error) {
            // Another window serves it: this one runs without the channel.
            QO_LOG_WARNING(QStringLiteral("Speech settings channel not served: ") + log::describe_exception(error));
            m_server.reset();
        }
    }
}

SpeechDialog::SpeechDialog(SpeechDialogHost& host) : SpeechDialog(host, Setup{}) {}

SpeechDialog::~SpeechDialog()
{
    // The waker captures this, and the session shares the event queue, so the link is cut before
    // anything else is taken down.
    m_events->setWaker({});
    m_bridge.close();
    if (m_server)
        m_server->stop();
    if (m_session)
        m_session->abort();
}

// Callable from any thread, as the command reader does: the command is queued under the mutex and
// carried out by a later tick(). It does not wake the window, so an idle one reacts within about
// 100 ms.
void SpeechDialog::post_command(const QString& command)
{
    std::lock_guard lock(m_commandsMutex);
    m_commands.push_back(command);
}

QString SpeechDialog::shortcut_hint() const
{
    return hotkey_display::display_hotkey(m_prefs.hotkey) +
           QStringLiteral(" · 시작/정지 | 전체 전사: 녹음 종료 후 한 번에 표시");
}

// Replaces the status line, so a caller with a message of its own has to set it after this call,
// as onModeChanged() does.
void SpeechDialog::connection_hint()
{
    QStringList hints;
    for (const QString& slot : dictation::active_slots(m_prefs)) {
        const QString hint = dictation::connection_error(slot, m_prefs);
        if (!hint.isEmpty())
            hints << dictation::model_label(slot, m_prefs) + QStringLiteral(": ") + hint;
    }
    set_status(hints.isEmpty() ? QStringLiteral("녹음 시작을 누르면 선택한 모델들에 같은 음성이 전송됩니다.")
                               : QStringLiteral("음성 설정에서 연결을 등록하세요. ") + hints.join(QStringLiteral(" / ")));
}

// A label lays its whole text out at once; an error can carry a server's words.
void SpeechDialog::set_status(const QString& text) { m_status->setText(label_excerpt(text, 1000)); }
QString SpeechDialog::status() const { return m_status->text(); }

// Returns null for a slot without a card.
LongTextEdit* SpeechDialog::card_text(const QString& slot) const
{
    const auto it = m_cards.find(slot);
    return it == m_cards.end() ? nullptr : it->second.text;
}

QPushButton* SpeechDialog::retry_button(const QString& slot) const
{
    const auto it = m_cards.find(slot);
    return it == m_cards.end() ? nullptr : it->second.retry;
}

// Realtime errors share m_modelErrors under a suffixed key: slot "x" is stored as "x_realtime".
// sessionDone() therefore counts them as model errors, while startSession() erases just the plain
// key.
void SpeechDialog::remember_realtime_error(const QString& slot, const QString& text)
{
    m_modelErrors[slot + QStringLiteral("_realtime")] = text;
}
void SpeechDialog::forget_realtime_error(const QString& slot) { m_modelErrors.erase(slot + QStringLiteral("_realtime")); }
bool SpeechDialog::has_realtime_error(const QString& slot) const
{
    return m_modelErrors.count(slot + QStringLiteral("_realtime")) > 0;
}

void SpeechDialog::setCardStatus(const QString& slot, const QString& status)
{
    // The slot must already have a card: operator[] would add an entry, and has_results()
    // dereferences the text widget of every entry.
    m_cards[slot].status = status;
    refresh_summary(slot);
}

// Kept audio, card text other than whitespace, or realtime results count. Text the user typed into
// a card counts as well, because the editor's content is what is checked.
bool SpeechDialog::has_results() const
{
    for (const auto& [slot, chunks] : m_failedAudio) {
        if (!chunks.empty())
            return true;
    }
    for (const auto& [slot, c] : m_cards) {
        if (!c.text->text().trimmed().isEmpty())
            return true;
    }
    return m_realtime.has_results();
}

bool SpeechDialog::settings_locked() const { return m_session || m_micTest || has_results(); }

dictation::SpeechPreferences SpeechDialog::persist_changes(const dictation::SpeechChanges& changes)
{
    return m_host.persist(changes);
}

// Applies the preferences and also tells the parent process. DialogOwner::saved() uses
// apply_saved_preferences() directly and sends no signal from here.
void SpeechDialog::preferences_saved(const dictation::SpeechPreferences& stored)
{
    apply_saved_preferences(stored);
    m_host.signal_parent();
}

// Replaces the in-memory preferences whole. The widgets are refreshed after the assignment because
// they read m_prefs.
void SpeechDialog::apply_saved_preferences(const dictation::SpeechPreferences& stored)
{
    m_prefs = stored;
    m_hint->setText(shortcut_hint());
    refresh_labels();
    apply_layout();
    connection_hint();
}

QString SpeechDialog::microphoneChoice() const
{
    // The default entry is stored as an empty string, which the microphone test also takes as the
    // default device.
    const QString label = m_mics->currentText();
    return label == QString::fromUtf8(dictation::DEFAULT_MIC_LABEL) ? QString() : label;
}

// ---- operations ------------------------------------------------------------

void SpeechDialog::show_window()
{
    stepForward();
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

// The order of the checks decides what one key press means: an open test or settings window comes
// forward, a running session is stopped, kept audio blocks, and only then does a new recording
// start.
void SpeechDialog::toggle()
{
    if (m_micTest) {
        m_micTest->focus();
        return;
    }
    if (m_settingsWindow) {
        m_settingsWindow->raise();
        m_settingsWindow->activateWindow();
        return;
    }
    if (m_session) {
        stop();
        return;
    }
    // A new recording would discard the kept audio of the slots it uses, so the user has to retry
    // or clear first.
    bool kept = false;
    for (const auto& [slot, chunks] : m_failedAudio)
        kept = kept || !chunks.empty();
    if (kept) {
        set_status(QStringLiteral("미완료 음성이 있습니다. 모델별 재시도 또는 '새로 시작'을 사용하세요."));
        return;
    }
    startSession(std::nullopt);
}

// Without a slot it records for all active slots; with one it transcribes that slot's kept audio
// again and records nothing.
void SpeechDialog::startSession(const std::optional<QString>& retrySlot)
{
    if (m_micTest) {
        m_micTest->focus();
        return;
    }
    // A copy, so the microphone choice reaches m_prefs only once the session has been created.
    dictation::SpeechPreferences settings = m_prefs;
    settings.microphone = microphoneChoice();
    const QStringList slots = retrySlot ? QStringList{*retrySlot} : dictation::active_slots(settings);
    // One usable connection is enough: with two slots and one hint the session still starts. An
    // empty slot list does not count as missing.
    bool everyMissing = !slots.isEmpty();
    std::map<QString, QString> hints;
    for (const QString& slot : slots) {
        hints[slot] = dictation::connection_error(slot, settings);
        everyMissing = everyMissing && !hints[slot].isEmpty();
    }
    if (everyMissing) {
        for (const auto& [slot, hint] : hints)
            setCardStatus(slot, hint);
        set_status(QStringLiteral("선택한 모델의 연결 정보가 없습니다. 음성 설정에서 키를 등록하세요."));
        open_settings();
        return;
    }

    // sessionDone() judges the outcome by these slots, even if the active ones change meanwhile.
    m_sessionSlots = slots;
    m_error.clear();
    // The kept audio of slots outside this session waits aside.
    std::optional<dictation::SlotAudio> retryAudio;
    m_setAside.clear();
    // Example: with audio kept for two slots and a retry of the first, the first goes to
    // retryAudio and the second to m_setAside.
    for (auto& [slot, chunks] : m_failedAudio) {
        if (slots.contains(slot)) {
            if (retrySlot)
                retryAudio = dictation::SlotAudio{{slot, chunks}};
        } else if (!chunks.empty()) {
            m_setAside[slot] = chunks;
        }
    }
    // From here on this function holds the retried recording in retryAudio alone, so the failure
    // path below must put it back.
    m_failedAudio = m_setAside;
    for (const QString& slot : slots) {
        m_modelErrors.erase(slot);
        Card& c = m_cards[slot];
        c.heard = false;
        c.timing = kNoTiming;
        // Locked against edits while results may be appended; handleModel() unlocks a card on its
        // "done", and sessionDone() unlocks all of them.
        c.text->setReadOnly(true);
        setCardStatus(slot, retrySlot ? QStringLiteral("전체 음성 전사 준비 중…")
                                      : QStringLiteral("녹음 종료 후 전체 음성을 한 번에 전사합니다"));
    }
    // True for microphone runs only. hide_window() and the "listening" event use it to tell
    // recording from retry or processing.
    m_recording = !retrySlot;
    try {
        m_session = m_host.create_session(settings, m_events, retryAudio);
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Speech session could not start: ") + log::describe_exception(error));
        // Restores the kept audio as it was before the attempt, the retried slot included. The
        // busy state has not been set yet, so the other controls need no undoing.
        m_failedAudio = m_setAside;
        if (retryAudio)
            m_failedAudio[*retrySlot] = retryAudio->begin()->second;
        m_setAside.clear();
        m_recording = false;
        for (auto& [slot, c] : m_cards)
            c.text->setReadOnly(false);
        set_status(QString::fromUtf8(dictation::SESSION_FAILED_TEXT));
        return;
    }
    // Comes after m_session is assigned, because the mode lock reads it.
    setBusyControls(true);
    m_start->setText(QStringLiteral("정지"));
    // During a recording this button stops it; a retry has no recording to stop.
    m_start->setEnabled(!retrySlot);
    set_status(retrySlot ? QStringLiteral("실패한 모델의 전체 녹음을 다시 전사합니다…") : QStringLiteral("마이크 연결 중…"));
    m_clock->setText(QStringLiteral("00:00 / 05:00"));
    m_prefs.microphone = settings.microphone;
    m_session->start();
}

// Leaves m_start alone: its text and state depend on the phase, so callers set them.
void SpeechDialog::setBusyControls(bool busy)
{
    for (QWidget* w : std::initializer_list<QWidget*>{m_clear, m_settingsButton, m_refresh, m_test, m_mics})
        w->setEnabled(!busy);
    if (busy) {
        for (auto& [slot, c] : m_cards)
            c.retry->setEnabled(false);
    } else {
        // Returns the buttons only to slots with kept audio, and only if m_session is already
        // reset.
        refreshRetryButtons();
    }
    refreshModeLock();
}

void SpeechDialog::refreshRetryButtons()
{
    for (auto& [slot, c] : m_cards) {
        const auto it = m_failedAudio.find(slot);
        c.retry->setEnabled(!m_session && it != m_failedAudio.end() && !it->second.empty());
    }
}

void SpeechDialog::refreshModeLock() { m_mode->setEnabled(!settings_locked()); }

// Ends the recording, not the session: m_session stays set and the start button disabled until the
// "done" event reaches sessionDone().
void SpeechDialog::stop()
{
    if (!m_session)
        return;
    m_session->stop();
    m_recording = false;
    m_start->setText(QStringLiteral("처리 중"));
    m_start->setEnabled(false);
    set_status(QStringLiteral("녹음을 마쳤습니다. 전체 음성을 한 번에 전사합니다. 실시간 확정 내용은 복사할 수 있습니다."));
}

void SpeechDialog::retry(const QString& slot)
{
    // Checked here too, because starting without audio would hand the session an empty recording.
    const auto it = m_failedAudio.find(slot);
    if (m_session || it == m_failedAudio.end() || it->second.empty())
        return;
    startSession(slot);
}

void SpeechDialog::copy(const QString& slot)
{
    const QString content = m_cards[slot].text->text().trimmed();
    if (content.isEmpty()) {
        set_status(QStringLiteral("이 모델에 복사할 텍스트가 없습니다."));
        return;
    }
    try {
        clipboard_text::copy_content(content);
    } catch (const std::exception&) {
        set_status(QStringLiteral("클립보드를 사용할 수 없습니다. 잠시 후 다시 복사하세요."));
        return;
    }
    QString message = dictation::model_label(slot, m_prefs) + QStringLiteral(" 결과를 복사했습니다.");
    // Realtime text can be copied early, so the message says when the full transcription is still
    // running or has failed.
    const auto kept = m_failedAudio.find(slot);
    if (m_session || (kept != m_failedAudio.end() && !kept->second.empty()))
        message += QStringLiteral(" 완료되지 않은 전체 전사는 포함되지 않습니다.");
    set_status(message);
}

void SpeechDialog::clear(bool ask)
{
    // Refused while a session runs, since its results still go to these cards and its audio to
    // these maps.
    if (m_session)
        return;
    if (ask && has_results() &&
        QMessageBox::question(this, QStringLiteral("새로 시작"),
                              QStringLiteral("양쪽 텍스트와 미완료 음성을 지우고 새로 시작할까요?")) != QMessageBox::Yes)
        return;
    m_failedAudio.clear();
    m_setAside.clear();
    m_modelErrors.clear();
    m_error.clear();
    m_realtime.clear();
    for (auto& [slot, c] : m_cards) {
        c.text->clear();
        // Drops the undo history too, so that undo cannot bring the erased transcript back.
        c.text->document()->clearUndoRedoStacks();
        c.timing = kNoTiming;
        c.retry->setEnabled(false);
        setCardStatus(slot, QStringLiteral("대기"));
    }
    m_clock->setText(QStringLiteral("00:00 / 05:00"));
    // Has to follow the clearing, because the lock depends on whether results remain.
    refreshModeLock();
    connection_hint();
}

void SpeechDialog::onModeChanged(int index)
{
    // Index 0 is the comparison mode; other indexes mean a single model.
    const bool compare = index == 0;
    if (compare == m_prefs.compare_enabled)
        return;
    if (settings_locked()) {
        // Puts the old choice back without a signal, so this handler is not entered again.
        const QSignalBlocker block(m_mode);
        m_mode->setCurrentIndex(m_prefs.compare_enabled ? 0 : 1);
        return;
    }
    // Changed in memory first and kept even if the write fails, so the window follows the choice
    // for this run.
    m_prefs.compare_enabled = compare;
    bool stored = true;
    try {
        dictation::SpeechChanges changes;
        changes.compare_enabled = compare;
        m_host.persist(changes);
    } catch (const std::exception&) {
        stored = false;
    }
    apply_layout();
    connection_hint();
    // Set after connection_hint(), which would overwrite it.
    if (!stored)
        set_status(QStringLiteral("화면 모드는 변경했지만 설정 저장에 실패했습니다."));
}

namespace {

// Microphone listings run on threads of their own (a sound system can take
// its time to answer) and may outlive the window that asked; they are
// counted so that whoever swaps the audio service or the environment can
// wait for them first.
struct MicrophoneListings {
    // Guards running; ended is used with the same mutex.
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

MicrophoneListings& microphoneListings()
{
    static MicrophoneListings* listings = new MicrophoneListings; // threads may outlive the statics
    return *listings;
}

} // namespace

// Returns true as soon as no listing runs, at once if there is none, and false if the timeout
// passes with one still running.
bool SpeechDialog::wait_for_microphone_listings(int timeoutMs)
{
    MicrophoneListings& listings = microphoneListings();
    std::unique_lock lock(listings.mutex);
    return listings.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return listings.running == 0; });
}

void SpeechDialog::refreshMicrophones()
{
    if (m_session || m_micTest)
        return;
    // A weak reference: the thread does not keep the queue alive, and its answer is dropped if the
    // queue is gone.
    std::weak_ptr<dictation::SpeechEvents> events = m_events;
    {
        std::lock_guard lock(microphoneListings().mutex);
        // Counted before the thread exists; counted inside it, a waiter could see zero while a
        // thread was just starting.
        ++microphoneListings().running;
    }
    std::thread([events] {
        // Declared first in the thread, so it is destroyed last: the count falls after the answer
        // has been queued, on every way out of the lambda.
        const auto ended = qScopeGuard([] {
            MicrophoneListings& listings = microphoneListings();
            std::lock_guard lock(listings.mutex);
            --listings.running;
            listings.ended.notify_all();
        });
        Json labels = Json::array();
        QString error;
        try {
            for (const auto& [label, index] : dictation::microphones())
                labels.push_back(label.toStdString());
        } catch (...) {
            error = QStringLiteral("마이크 목록을 읽지 못했습니다. 장치 연결을 확인하세요.");
        }
        // "mics" carries an array of labels and "mic_error" a string; handleEvent() reads them
        // accordingly.
        if (auto queue = events.lock())
            queue->put(error.isEmpty() ? QStringLiteral("mics") : QStringLiteral("mic_error"),
                       error.isEmpty() ? labels : Json(error.toStdString()));
    }).detach();
}

void SpeechDialog::open_mic_test()
{
    if (m_session)
        return;
    if (m_micTest) {
        m_micTest->focus();
        return;
    }
    if (m_settingsWindow) {
        m_settingsWindow->raise();
        return;
    }
    QPointer<SpeechDialog> self(this);
    // Runs while the test dialog still exists, or during shutdown, when there is nothing left to
    // re-enable.
    auto* test = new MicrophoneTestDialog(this, microphoneChoice(), [self] {
        if (!self || self->m_closing)
            return;
        // Delayed to the event loop because m_micTest still points to the dialog during the
        // callback, and the mode lock reads it.
        QTimer::singleShot(0, self, [self] {
            if (!self)
                return;
            for (QWidget* w : std::initializer_list<QWidget*>{self->m_start, self->m_clear, self->m_settingsButton,
                                                               self->m_refresh, self->m_mics, self->m_test})
                w->setEnabled(true);
            self->refreshRetryButtons();
            self->refreshModeLock();
        });
    });
    // The dialog deletes itself when its audio has ended; deletion on close would come too early.
    test->setAttribute(Qt::WA_DeleteOnClose, false);
    m_micTest = test;
    // m_test is left enabled on purpose of the check above: clicking it again brings the running
    // test forward.
    for (QWidget* w : std::initializer_list<QWidget*>{m_start, m_clear, m_settingsButton, m_refresh, m_mics})
        w->setEnabled(false);
    for (auto& [slot, c] : m_cards)
        c.retry->setEnabled(false);
    refreshModeLock();
    test->focus();
}

QWidget* open_speech_settings_window(SpeechDialog& dialog)
{
    auto* window = new QWidget(&dialog, Qt::Window);
    // Deletion on close empties the caller's guarded pointer, so the next request builds a new
    // window.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(identity::window_title(QStringLiteral("음성 설정")));
    hub::initialize_window(window);
    if (dialog.windowFlags() & Qt::WindowStaysOnTopHint)
        window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(18, 18, 18, 18);
    QPointer<QWidget> self(window);
    layout->addWidget(build_voice_settings(window, std::make_shared<DialogOwner>(dialog), false, [self] {
        if (self)
            self->close();
    }));
    // Escape closes it as its close box does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    QObject::connect(escape, &QShortcut::activated, window, &QWidget::close);
    // 740 × 780 where the screen has room; never beyond its free area, frame counted.
    place_window(window, QSize(740, 780), QSize(600, 650));
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void SpeechDialog::open_settings()
{
    // The hub's page comes before all other checks, so settings can be shown there even during a
    // recording or a test. The local window below is the fallback.
    if (hub_ipc::show_page(QStringLiteral("voice"))) {
        // A window kept on top would cover the page it asked for.
        stepBack();
        return;
    }
    if (m_micTest) {
        m_micTest->focus();
        return;
    }
    if (m_session)
        return;
    if (m_settingsWindow) {
        m_settingsWindow->raise();
        m_settingsWindow->activateWindow();
        return;
    }
    m_settingsWindow = open_speech_settings_window(*this);
}

void SpeechDialog::storeWindowState()
{
    const QRect g = geometry();
    // A QString, not the string builder: a builder would keep references to
    // the lambda's temporaries, gone when it returns.
    const auto offset = [](int v) -> QString { return QStringLiteral("+") + QString::number(v); };
    dictation::SpeechChanges changes;
    // A 900 by 700 window at (-8, 40) is stored as "900x700+-8+40", the form the constructor's
    // pattern reads back.
    changes.geometry = QStringLiteral("%1x%2%3%4").arg(g.width()).arg(g.height()).arg(offset(g.x()), offset(g.y()));
    changes.window_layout_version = 1;
    changes.always_on_top = m_topmost->isChecked();
    changes.microphone = microphoneChoice();
    try {
        m_host.persist(changes);
    } catch (const std::exception&) {
        // The window state is a convenience; a failed write changes nothing else.
    }
}

void SpeechDialog::hide_window()
{
    if (m_micTest)
        m_micTest->close_test();
    // Only a live recording is stopped. A retry or a transcription in progress goes on behind the
    // hidden window.
    if (m_session && m_recording)
        stop();
    storeWindowState();
    // Deleted directly instead of closed, so toggle() does not find a leftover settings window
    // next time.
    if (m_settingsWindow)
        delete m_settingsWindow.data();
    hide();
}

void SpeechDialog::closeEvent(QCloseEvent* event)
{
    // Ignored even during shutdown(), which hides the window itself.
    event->ignore();
    if (!m_closing)
        hide_window();
}

void SpeechDialog::keyPressEvent(QKeyEvent* event)
{
    // As the title bar's close button: the window hides, its work goes on.
    if (event->key() == Qt::Key_Escape && !m_closing) {
        hide_window();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SpeechDialog::changeEvent(QEvent* event)
{
    // Activating the window ends a step back, so the kept-on-top state returns when the user comes
    // back to it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        stepForward();
    QWidget::changeEvent(event);
}

// The shown window changes its state in place; setWindowFlags would hide it
// and map it again (a flash, and the focus moves).
void SpeechDialog::setKeptOnTop(bool on) { ui::set_stays_on_top(this, on); }

void SpeechDialog::stepBack()
{
    if (windowFlags() & Qt::WindowStaysOnTopHint) {
        setKeptOnTop(false);
        // Recorded only if the window really was on top; otherwise there is nothing for
        // stepForward() to restore.
        m_steppedBack = true;
    }
    lower();
}

void SpeechDialog::stepForward()
{
    if (!m_steppedBack)
        return;
    m_steppedBack = false;
    // Reads the checkbox, not the earlier state, so a change made in between takes effect.
    setKeptOnTop(m_topmost->isChecked());
}

// Ends the window once; later calls return at m_closing. It aborts a running session, so
// transcripts still pending do not arrive.
void SpeechDialog::shutdown()
{
    if (m_closing)
        return;
    m_bridge.close();
    if (m_server)
        m_server->stop();
    // Set before the test is disposed of, because its callback checks this flag and then leaves
    // the controls alone.
    m_closing = true;
    if (m_micTest)
        m_micTest->dispose();
    m_timer->stop();
    if (m_session)
        m_session->abort();
    storeWindowState();
    hide();
    m_host.window_closed();
}

// ---- the timer -------------------------------------------------------------

void SpeechDialog::tick()
{
    // A wake-up may come while an event handler runs a nested loop.
    const QScopedValueRollback inTick(m_inTick, true);
    // Bridge requests may change the window's state, hence the closing check right after.
    // Returning there leaves the timer stopped for good.
    m_bridge.process(*this);
    if (m_closing)
        return;
    const std::vector<dictation::SpeechEvent> events = m_events->takeAll();
    for (const auto& event : events)
        handleEvent(event);
    std::deque<QString> commands;
    {
        std::lock_guard lock(m_commandsMutex);
        // Swapped out under the lock and run without it, so the reader thread is not held up;
        // commands posted meanwhile wait for the next tick.
        commands.swap(m_commands);
    }
    for (const QString& command : commands) {
        if (m_closing)
            break;
        if (command == u"HOTKEYS") {
            // Takes over just the hotkey, so other in-memory preferences stay, and the window does
            // not come forward.
            m_prefs.hotkey = dictation::load_preferences().hotkey;
            m_hint->setText(shortcut_hint());
        } else if (command == u"CLOSE") {
            shutdown();
            return;
        } else {
            // Every other command shows the window first; SHOW needs nothing more.
            show_window();
            if (command == u"TOGGLE")
                toggle();
            else if (command == u"SETTINGS")
                open_settings();
        }
    }
    if (m_session) {
        m_meter->setValue(int(m_session->level()));
        m_clock->setText(clockText(m_session->elapsed()));
    }
    m_timer->start(100);
}

void SpeechDialog::handleEvent(const dictation::SpeechEvent& event)
{
    const QString kind = event.kind;
    // Empty when the event carries no string, so the branches below need no type check of their
    // own.
    const QString textValue = event.value.is_string() ? QString::fromStdString(event.value.get<std::string>()) : QString();
    if (kind == u"mics") {
        const QString current = m_mics->currentText();
        // Refilling the list would otherwise emit selection changes for entries the user never
        // chose.
        const QSignalBlocker block(m_mics);
        m_mics->clear();
        m_mics->addItem(QString::fromUtf8(dictation::DEFAULT_MIC_LABEL));
        for (const Json& label : event.value)
            if (label.is_string())
                m_mics->addItem(QString::fromStdString(label.get<std::string>()));
        // Keeps the selected device across a refresh; one that has disappeared falls back to the
        // default entry.
        const int at = m_mics->findText(current);
        m_mics->setCurrentIndex(at >= 0 ? at : 0);
    } else if (kind == u"mic_error") {
        if (!m_session)
            set_status(textValue);
    } else if (kind == u"listening") {
        // A late "listening" after a stop must not replace the processing message.
        if (m_recording) {
            QStringList routes;
            for (const QString& slot : m_sessionSlots) {
                const QString route = dictation::provider_label(slot, m_prefs);
                // Two models behind the same provider are named once.
                if (!routes.contains(route))
                    routes << route;
            }
            set_status(QStringLiteral("● 녹음 중 · ") + routes.join(QStringLiteral(", ")) +
                       QStringLiteral("로 전송 · 실시간 결과는 즉시 표시 · 전체 전사는 녹음 종료 후 표시"));
        }
    } else if (kind == u"capture_error") {
        // Remembered before stop(), whose own message replaces the status; sessionDone() shows
        // this error ahead of any other outcome.
        m_error = textValue;
        stop();
    } else if (kind == u"limit" || kind == u"finishing") {
        // Puts the controls in the same state as stop(), without asking the session to stop.
        m_recording = false;
        m_start->setText(QStringLiteral("처리 중"));
        m_start->setEnabled(false);
        set_status(textValue.isEmpty() ? QStringLiteral("전체 음성 전사 중… 모델별 결과를 기다립니다.") : textValue);
    } else if (kind == u"model") {
        handleModel(event.value);
    } else if (kind == u"realtime") {
        m_realtime.handle(event.value);
    } else if (kind == u"done") {
        sessionDone(event);
    }
}

void SpeechDialog::handleModel(const Json& value)
{
    const QString slot = json::stringValue(value, "slot");
    // Unknown slots are dropped here, before operator[] could create a card without widgets.
    if (!m_cards.count(slot))
        return;
    Card& c = m_cards[slot];
    const QString kind = json::stringValue(value, "kind");
    const Json& item = json::member(value, "value");
    const QString textValue = item.is_string() ? QString::fromStdString(item.get<std::string>()) : QString();
    if (kind == u"working") {
        c.heard = true;
        setCardStatus(slot, QStringLiteral("전체 음성 전사 중…"));
    } else if (kind == u"text") {
        c.heard = true;
        // Results are added below existing text, so a retry or a second recording does not erase
        // earlier work.
        if (!textValue.isEmpty())
            c.text->append_text(c.text->document()->isEmpty() ? textValue : QStringLiteral("\n") + textValue);
        const Json& seconds = json::member(value, "seconds");
        // 1.234 seconds shows as 1.23; a missing or non-numeric value shows as 0.00.
        c.timing = QStringLiteral("최근 응답 %1초 · 전체 전사 완료")
                       .arg(seconds.is_number() ? seconds.get<double>() : 0.0, 0, 'f', 2);
        setCardStatus(slot, textValue.isEmpty() ? QStringLiteral("전체 녹음에서 인식된 문장이 없습니다.")
                                                : QStringLiteral("전체 녹음 전사가 완료되었습니다."));
    } else if (kind == u"error") {
        m_modelErrors[slot] = textValue;
        setCardStatus(slot, textValue);
    } else if (kind == u"done") {
        c.text->setReadOnly(false);
        // Without an error, heard separates a finished card from one with nothing recorded. With
        // an error, its text stays, and a positive integer in the event adds the note that a retry
        // is possible.
        const auto error = m_modelErrors.find(slot);
        if (error == m_modelErrors.end())
            setCardStatus(slot, c.heard ? QStringLiteral("완료 · 수정하거나 복사하세요.") : kNothingRecorded);
        else if (item.is_number_integer() && item.get<long long>() > 0)
            setCardStatus(slot, error->second + QStringLiteral(" (전체 녹음 재시도 가능)"));
    }
}

void SpeechDialog::sessionDone(const dictation::SpeechEvent& event)
{
    // Starts from the audio set aside at the start, then adds what this session failed to
    // transcribe; a slot without chunks gets no new entry.
    m_failedAudio = m_setAside;
    m_setAside.clear();
    if (event.audio) {
        for (const auto& [slot, chunks] : *event.audio) {
            if (!chunks.empty())
                m_failedAudio[slot] = chunks;
        }
    }
    // Must precede setBusyControls(false), which leaves the retry buttons disabled and the mode
    // locked while a session is set.
    m_session.reset();
    m_recording = false;
    for (auto& [slot, c] : m_cards)
        c.text->setReadOnly(false);
    setBusyControls(false);
    m_start->setText(QStringLiteral("녹음 시작"));
    m_start->setEnabled(true);
    m_meter->setValue(0);
    // Covers audio set aside as well: if one slot's retry succeeds while another still has audio,
    // the partial-failure message is shown.
    bool kept = false;
    for (const auto& [slot, chunks] : m_failedAudio)
        kept = kept || !chunks.empty();
    bool heard = false;
    for (const QString& slot : m_sessionSlots)
        heard = heard || m_cards[slot].heard;
    // The first match wins: capture error, nothing heard, audio to retry, model errors, then
    // success.
    if (!m_error.isEmpty())
        set_status(m_error);
    else if (!heard && !kept && m_modelErrors.empty())
        set_status(kNothingRecorded + QStringLiteral(" 마이크 입력을 확인하세요."));
    else if (kept)
        set_status(QStringLiteral("일부 모델의 전체 전사에 실패했습니다. 해당 모델만 재시도할 수 있습니다."));
    else if (!m_modelErrors.empty())
        set_status(QStringLiteral("모델 연결 상태를 확인하세요. 성공한 결과는 그대로 남아 있습니다."));
    else if (m_prefs.compare_enabled)
        set_status(QStringLiteral("완료 · 각 모델의 결과를 확인하고 원하는 모델의 복사를 누르세요."));
    else
        set_status(QStringLiteral("완료 · 결과를 수정하거나 복사하세요."));
}

} // namespace qo::ui
