// Loaded into the tray with LD_PRELOAD by the tray's exception-guard test: a
// timer slot on the tray's main thread throws each time the file named by
// QO_TEST_THROW_TRIGGER appears (the slot removes it first). Nothing of the
// program is changed for the test; only its event loop meets the throw.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdlib>
#include <stdexcept>

namespace {

void armThrowingSlot()
{
    const QString trigger = qEnvironmentVariable("QO_TEST_THROW_TRIGGER");
    if (trigger.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [trigger] {
        if (QFile::exists(trigger) && QFile::remove(trigger))
            throw std::runtime_error("thrown by the test's slot");
    });
    timer->start(50);
}

// The tray's children start from its environment: only the tray gets the slot.
__attribute__((constructor)) void keepToThisProcess() { ::unsetenv("LD_PRELOAD"); }

} // namespace

Q_COREAPP_STARTUP_FUNCTION(armThrowingSlot)
