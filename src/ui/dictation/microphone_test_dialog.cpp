/*
 * Runs a short record-and-playback check of one microphone in a fixed-size window. The button
 * handlers ask the shared test object to start or stop; the 80 ms timer then drains its event
 * queue, updates the meter and texts, and returns the buttons to rest. m_mode is empty while idle
 * and otherwise names the running operation, so a start is accepted from the empty mode alone. The
 * normal close hides the window first and lets the timer destroy it once the test is no longer
 * busy.
 */
#include "ui/dictation/microphone_test_dialog.h"

#include "ui/toolkit/quillorbit_theme.h"
#include "utils/app_identity.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace qo::ui {

namespace {
const char* const kIdleReading = "입력 대기 · 0.0 / 5초";
}

MicrophoneTestDialog::MicrophoneTestDialog(QWidget* parent, const QString& microphone, std::function<void()> onClose)
    : QDialog(parent), m_test(dictation::MicrophoneTest::create(microphone)), m_onClose(std::move(onClose))
{
    setWindowTitle(identity::window_title(QStringLiteral("마이크 입력 테스트")));
    configure_base_theme(this);
    setFixedSize(580, 410);
    // Offset from the parent's corner: a parent at (100, 100) puts this window at (140, 170).
    if (parent)
        move(parent->geometry().topLeft() + QPoint(40, 70));
    if (parent && (parent->windowFlags() & Qt::WindowStaysOnTopHint))
        setWindowFlag(Qt::WindowStaysOnTopHint, true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* heading = new QLabel(QStringLiteral("마이크 입력 테스트"), this);
    QFont headingFont(FONT_FAMILY(), 16);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    layout->addWidget(new QLabel(microphone.isEmpty() ? QString::fromUtf8(DEFAULT_MIC_LABEL) : microphone, this));
    layout->addWidget(new QLabel(
        QStringLiteral("5초 동안 말한 뒤 재생해서 확인하세요.\nAPI 키 없이 사용 · 외부 전송 없음 · 창을 닫으면 녹음 삭제"), this));
    m_meter = new QProgressBar(this);
    m_meter->setRange(0, 100);
    m_meter->setTextVisible(false);
    layout->addWidget(m_meter);
    m_reading = new QLabel(QString::fromUtf8(kIdleReading), this);
    layout->addWidget(m_reading);
    m_status = new QLabel(QStringLiteral("‘5초 녹음’을 누르고 평소 목소리로 말해 보세요."), this);
    m_status->setWordWrap(true);
    m_status->setMaximumWidth(530);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(color(QStringLiteral("text")).name()));
    layout->addWidget(m_status);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    m_record = new QPushButton(QStringLiteral("5초 녹음"), this);
    ThemeStyle::apply(m_record, QStringLiteral("QuillorbitPrimary.TButton"));
    m_play = new QPushButton(QStringLiteral("녹음 재생"), this);
    m_play->setEnabled(false);
    auto* close = new QPushButton(QStringLiteral("닫기"), this);
    buttons->addWidget(m_record);
    buttons->addWidget(m_play);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(m_record, &QPushButton::clicked, this, &MicrophoneTestDialog::toggle_record);
    connect(m_play, &QPushButton::clicked, this, &MicrophoneTestDialog::toggle_play);
    connect(close, &QPushButton::clicked, this, &MicrophoneTestDialog::close_test);

    m_timer = new QTimer(this);
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, &MicrophoneTestDialog::tick);
    m_timer->start();
}

// Covers deletion that bypasses destroyNow(), such as a parent deleting its children. m_destroyed
// keeps the cleanup and the callback from running a second time after destroyNow().
MicrophoneTestDialog::~MicrophoneTestDialog()
{
    if (!m_destroyed) {
        m_test->stop();
        m_test->forget();
        m_destroyed = true;
        if (m_onClose)
            m_onClose();
    }
}

void MicrophoneTestDialog::focus()
{
    show();
    raise();
    activateWindow();
}

void MicrophoneTestDialog::toggle_record()
{
    if (m_closing)
        return;
    // A click during recording just requests the stop. The mode stays "record" and the button
    // stays disabled until tick() has the "done" event and an idle test.
    if (m_mode == u"record") {
        m_test->stop();
        m_record->setText(QStringLiteral("정지 중"));
        m_record->setEnabled(false);
        return;
    }
    // If start() refuses, no state or text changes, so the user can click again.
    if (m_mode.isEmpty() && m_test->start(QStringLiteral("record"))) {
        m_mode = QStringLiteral("record");
        // An end left from the previous run would otherwise finish the new one in the next tick.
        m_pendingEnd.reset();
        m_status->setText(QStringLiteral("마이크 연결 중…"));
        m_record->setText(QStringLiteral("녹음 정지"));
        m_play->setEnabled(false);
    }
}

void MicrophoneTestDialog::toggle_play()
{
    if (m_closing)
        return;
    if (m_mode == u"play") {
        m_test->stop();
        m_play->setText(QStringLiteral("정지 중"));
        m_play->setEnabled(false);
        return;
    }
    if (m_mode.isEmpty() && m_test->start(QStringLiteral("play"))) {
        m_mode = QStringLiteral("play");
        m_pendingEnd.reset();
        m_status->setText(QString::fromUtf8(dictation::TEST_PLAYING_TEXT));
        m_record->setEnabled(false);
        m_play->setText(QStringLiteral("재생 정지"));
    }
}

void MicrophoneTestDialog::close_test()
{
    m_closing = true;
    m_test->stop();
    hide();
    // While the audio is still busy the hidden window stays alive, and tick() repeats this check.
    if (!m_test->busy())
        destroyNow();
}

void MicrophoneTestDialog::dispose()
{
    m_closing = true;
    m_test->stop();
    m_timer->stop();
    destroyNow();
}

void MicrophoneTestDialog::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps Qt from closing the window itself; close_test() decides when it
    // goes.
    event->ignore();
    close_test();
}

void MicrophoneTestDialog::destroyNow()
{
    if (m_destroyed)
        return;
    // Set before the callback and the deletion, so that neither a repeated call nor the destructor
    // runs the cleanup again.
    m_destroyed = true;
    m_timer->stop();
    m_test->forget();
    if (m_onClose)
        m_onClose();
    // Deferred because this can run inside a slot of the window's own timer or close button.
    deleteLater();
}

void MicrophoneTestDialog::tick()
{
    for (const dictation::SpeechEvent& event : m_test->events()->takeAll()) {
        if (event.kind == u"listening")
            m_status->setText(QStringLiteral("● 테스트 녹음 중 · 평소 목소리로 말해 보세요."));
        else if (event.kind == u"done")
            m_pendingEnd = event.value;
    }
    if (m_closing) {
        if (!m_test->busy())
            destroyNow();
        return;
    }
    // The "done" event alone is not enough: the controls come back when the test is also idle, so
    // a new start does not meet a busy one.
    if (m_pendingEnd && !m_test->busy()) {
        const QString mode = json::stringValue(*m_pendingEnd, "mode");
        const QString error = json::stringValue(*m_pendingEnd, "error");
        m_pendingEnd.reset();
        m_mode.clear();
        m_record->setText(QStringLiteral("다시 녹음"));
        m_record->setEnabled(true);
        m_play->setText(QStringLiteral("녹음 재생"));
        m_play->setEnabled(!m_test->pcm().isEmpty());
        if (!error.isEmpty())
            m_status->setText(error);
        else if (mode == u"record")
            m_status->setText(dictation::signal_hint(m_test->maxRms(), m_test->clipped()));
        else
            m_status->setText(QStringLiteral("재생을 마쳤습니다. 잘 들리지 않으면 장치를 바꿔 다시 테스트하세요."));
    }
    m_meter->setValue(int(std::lround(m_test->level())));
    // The idle text needs all three conditions; after a recording its samples remain, and the last
    // reading stays visible.
    if (m_mode.isEmpty() && m_test->pcm().isEmpty() && m_test->elapsed() == 0.0) {
        m_reading->setText(QString::fromUtf8(kIdleReading));
    } else {
        const double dbfs = m_test->dbfs();
        // A level of -42.4 reads "-42 dBFS"; -90 and below reads as silence.
        const QString level = dbfs <= -90.0 ? QStringLiteral("무음") : QString::number(std::lround(dbfs)) + u" dBFS";
        m_reading->setText(u"입력 " + level + u" · " + QString::number(m_test->elapsed(), 'f', 1) + u" / 5초");
    }
}

} // namespace qo::ui
