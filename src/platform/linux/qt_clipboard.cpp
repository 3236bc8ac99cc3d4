/*
 * Sets and reads the clipboard text from any thread by running the work on the GUI thread. Both
 * operations pass a lambda to onGuiThread(), which runs it directly when already there, or else
 * posts it and waits. An error in a posted lambda travels back as text and is thrown again in the
 * caller as OsError.
 */
#include "platform/linux/qt_clipboard.h"

#include "base/errors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qo::platform::linux_backend {

namespace {

QGuiApplication* guiApp()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        throw OsError(QStringLiteral("Clipboard unavailable: no GUI application"));
    return app;
}

// Runs fn on the GUI thread. From another thread the call waits at most
// kGuiWaitMs, so a busy or blocked GUI thread cannot hang a capture.
template <typename Fn>
void onGuiThread(Fn fn)
{
    QGuiApplication* app = guiApp();
    // Posting to the own thread and then waiting would block the very event loop that has to run
    // the call.
    if (QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        QString error;
    };
    // Shared with the posted lambda, which may run after the caller has timed out and left. For
    // the same reason fn is copied and must not refer to the caller's stack.
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(app, [state, fn] {
        QString error;
        // The exception must not escape into Qt's event loop, so its text is handed over.
        try {
            fn();
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        std::lock_guard lock(state->mutex);
        state->error = error;
        state->done = true;
        state->cv.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock lock(state->mutex);
    // The predicate covers early wake-ups and a call finished before the wait began. A timeout
    // does not withdraw the posted call, so a text may still be set later.
    if (!state->cv.wait_for(lock, std::chrono::milliseconds(QtClipboard::kGuiWaitMs), [&] { return state->done; }))
        throw TimeoutError(QStringLiteral("Clipboard unavailable: the GUI thread did not answer"));
    if (!state->error.isEmpty())
        throw OsError(state->error);
}

} // namespace

void QtClipboard::setText(const QString& text, bool excludeFromHistory)
{
    onGuiThread([text, excludeFromHistory] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard)
            throw OsError(QStringLiteral("Clipboard unavailable"));
        // The clipboard takes ownership of the data in setMimeData(), so it is not deleted here.
        auto* data = new QMimeData;
        data->setText(text);
        if (excludeFromHistory)
            data->setData(QString::fromLatin1(kPasswordManagerHint), QByteArrayLiteral("secret"));
        clipboard->setMimeData(data, QClipboard::Clipboard);
    });
}

QString QtClipboard::text()
{
    // Shared, because a late GUI thread may still write after the wait gave up.
    auto result = std::make_shared<QString>();
    onGuiThread([result] {
        if (QClipboard* clipboard = QGuiApplication::clipboard())
            *result = clipboard->text(QClipboard::Clipboard);
    });
    return *result;
}

} // namespace qo::platform::linux_backend
