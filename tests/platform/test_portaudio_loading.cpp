// PortAudio is opened on first use. A library under its name that lacks a
// function is refused, let go at once, and not opened again: every later use
// fails with the same message. Runs with a stub libportaudio.so.2 first on
// the library path.
#include "platform/audio.h"
#include "platform/portaudio/portaudio_backend.h"

#include <QFile>
#include <QtTest>

using namespace qo::platform;

namespace {

bool libraryMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libportaudio.so.2");
}

QString failureOf(PortAudioBackend& backend)
{
    try {
        backend.devices();
    } catch (const AudioError& error) {
        return error.message();
    }
    return {};
}

} // namespace

class TestPortAudioLoading : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void libraryLackingAFunctionIsLetGo()
    {
        PortAudioBackend first;
        const QString message = failureOf(first);
        QVERIFY2(message.startsWith("PortAudio lacks Pa_"), qPrintable(message));
        QVERIFY(!libraryMapped());
        PortAudioBackend second;
        QCOMPARE(failureOf(second), message);
        QCOMPARE(failureOf(first), message);
        QVERIFY(!libraryMapped());
    }
};

QTEST_GUILESS_MAIN(TestPortAudioLoading)
#include "test_portaudio_loading.moc"
