#include "platform/linux/dbus_notifications.h"

#include "base/sha256_hex.h"
#include "base/errors.h"
#include "base/identity.h"
#include "base/text_excerpt.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QAbstractButton>
#include <QMessageBox>
#include <QThread>
#include <QVariantMap>

#include <cstdio>
#include <future>
#include <memory>
#include <utility>

namespace qo::platform::linux_backend {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Enough to route a late click; older entries are dropped.
constexpr int kMaxRemembered = 64;

// Pixels for the image-data hint: (iiibiiay) width, height, row stride,
// alpha, bits per sample, channels, bytes. Sent inline so the picture never
// has to exist as a file.
QVariant imageData(const QImage& inlineImage, const QString& path)
{
    QImage image = inlineImage;
    if (image.isNull() && !path.isEmpty() && QFileInfo(path).isFile())
        image = QImage(path);
    if (image.isNull())
        return {};
    image = image.convertToFormat(QImage::Format_RGBA8888);
    QDBusArgument arg;
    arg.beginStructure();
    arg << image.width() << image.height() << int(image.bytesPerLine()) << true << 8 << 4
        << QByteArray(reinterpret_cast<const char*>(image.constBits()), int(image.sizeInBytes()));
    arg.endStructure();
    return QVariant::fromValue(arg);
}

// Whether the server reads the body as markup: then a lab value such as
// "<5" or "A & B" would be taken as a tag or an entity and mangled.
bool bodyIsMarkup(const QDBusConnection& bus)
{
    const QDBusMessage reply = bus.call(
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")), QDBus::Block,
        DbusNotifications::kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
}

QString escapedMarkup(QString text)
{
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return text;
}

QApplication* widgetApp()
{
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// A box of the program's own: Korean buttons (also where Qt's catalogue is
// not installed), above other windows.
QMessageBox* makeBox(QMessageBox::Icon icon, const QString& title, const QString& message, bool question)
{
    auto* box = new QMessageBox(icon, title, marked_excerpt(message, DbusNotifications::kBoxChars),
                                question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    if (question) {
        box->setDefaultButton(QMessageBox::Yes);
        box->button(QMessageBox::Yes)->setText(QStringLiteral("예"));
        box->button(QMessageBox::No)->setText(QStringLiteral("아니요"));
    } else {
        box->button(QMessageBox::Ok)->setText(QStringLiteral("확인"));
    }
    return box;
}

// The answer to a box shown for a worker. Set once, on the GUI thread.
struct BoxAnswer {
    std::promise<int> promise;
    bool given = false;

    void answer(int button)
    {
        if (!std::exchange(given, true))
            promise.set_value(button);
    }
    void unanswered()
    {
        if (!std::exchange(given, true))
            promise.set_exception(std::make_exception_ptr(OsError(QStringLiteral("The program ended before an answer"))));
    }
};

// Asks from a worker thread without a loop inside the GUI thread's loop:
// the box is shown there without exec(), its answer comes back through
// finished(), and only the asking worker waits for it. The tray goes on
// serving its hub, hotkeys and timers meanwhile, and a second question
// from another worker does not hold up the first one's answer.
// Throws when the program ends before the box is answered.
int askFromWorker(QApplication* app, QMessageBox::Icon icon, const QString& title, const QString& message,
                  bool question)
{
    auto answer = std::make_shared<BoxAnswer>();
    std::future<int> answered = answer->promise.get_future();
    // Only the box holds the answer: a call dropped unrun breaks the promise.
    QMetaObject::invokeMethod(
        app,
        [answer = std::move(answer), icon, title, message, question] {
            QMessageBox* box = makeBox(icon, title, message, question);
            // Not modal either: the tray's other windows stay usable.
            box->setWindowModality(Qt::NonModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(box, &QDialog::finished, box, [answer](int button) { answer->answer(button); });
            QObject::connect(box, &QObject::destroyed, [answer] { answer->unanswered(); });
            QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, box, [answer, box] {
                answer->unanswered();
                box->close();
            });
            box->show();
            box->raise();
            box->activateWindow();
        },
        Qt::QueuedConnection);
    try {
        // Unset and gone (the queued call dropped unrun as the program ends) reads as a broken promise.
        return answered.get();
    } catch (const std::future_error&) {
        throw OsError(QStringLiteral("The program ended before the question was shown: ") + title);
    }
}

} // namespace

QString requestTag(const QString& requestId)
{
    return sha256_hex(requestId).left(16);
}

void NotificationLinks::remember(uint id, const QString& tag, Links links)
{
    std::lock_guard lock(mutex);
    if (!tag.isEmpty())
        byRequestTag.insert(tag, id);
    if (!links.clickUrl.isEmpty() || !links.actionUrl.isEmpty()) {
        byId.insert(id, std::move(links));
        order.removeAll(id);
        order.append(id);
    }
    while (order.size() > kMaxRemembered)
        byId.remove(order.takeFirst());
    if (byRequestTag.size() > kMaxRemembered)
        byRequestTag.clear();
}

QString NotificationLinks::urlFor(uint id, const QString& actionKey)
{
    std::lock_guard lock(mutex);
    const auto it = byId.constFind(id);
    if (it == byId.constEnd())
        return {};
    if (actionKey == QLatin1String(DbusNotifications::kClickAction))
        return it->clickUrl;
    if (actionKey == QLatin1String(DbusNotifications::kButtonAction))
        return it->actionUrl;
    return {};
}

void NotificationLinks::forget(uint id)
{
    std::lock_guard lock(mutex);
    byId.remove(id);
    order.removeAll(id);
}

uint NotificationLinks::replacedId(const QString& tag)
{
    std::lock_guard lock(mutex);
    return tag.isEmpty() ? 0 : byRequestTag.value(tag, 0);
}

void ActionListener::onActionInvoked(uint id, const QString& actionKey)
{
    const QString url = m_links->urlFor(id, actionKey);
    if (!url.isEmpty())
        notifications().openUrl(url);
}

void ActionListener::onNotificationClosed(uint id, uint)
{
    m_links->forget(id);
}

DbusNotifications::DbusNotifications() : m_links(std::make_shared<NotificationLinks>()) {}

DbusNotifications::~DbusNotifications()
{
    std::lock_guard lock(m_listenerMutex);
    if (m_listener) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), m_listener,
                       SLOT(onActionInvoked(uint,QString)));
        bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), m_listener,
                       SLOT(onNotificationClosed(uint,uint)));
        m_listener->deleteLater();
    }
}

void DbusNotifications::ensureListener()
{
    std::lock_guard lock(m_listenerMutex);
    QCoreApplication* app = QCoreApplication::instance();
    // Clicks are delivered to the application's thread; a process without an
    // application object shows notifications but does not follow clicks.
    if (m_listener || !app)
        return;
    m_listener = new ActionListener(m_links);
    m_listener->moveToThread(app->thread());
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Naming the service makes the bus deliver only signals its owner sent.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), m_listener,
                SLOT(onActionInvoked(uint,QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), m_listener,
                SLOT(onNotificationClosed(uint,uint)));
}

void DbusNotifications::show(const NotificationRequest& request)
{
    ensureListener();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        throw OsError(QStringLiteral("Notification service unavailable: no session bus"));

    QStringList actions;
    if (!request.clickUrl.isEmpty())
        actions << QString::fromLatin1(kClickAction) << QString();
    if (!request.actionLabel.isEmpty() && !request.actionUrl.isEmpty())
        actions << QString::fromLatin1(kButtonAction) << request.actionLabel;

    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(identity::APP_ID));
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    if (request.playSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);
    const QVariant image = imageData(request.thumbnail, request.thumbnailPath);
    if (image.isValid())
        hints.insert(QStringLiteral("image-data"), image);

    const QString tag = request.requestId.isEmpty() ? QString() : requestTag(request.requestId);
    const int timeout = request.duration == QLatin1String("long") ? kLongMs : kShortMs;

    // A notice shows a few lines; a model answer of millions of characters
    // would hold the daemon (and the bus) for nothing. The job keeps the whole.
    const QString message = marked_excerpt(request.message, kBodyChars);
    const QString body = bodyIsMarkup(bus) ? escapedMarkup(message) : message;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QString::fromLatin1(identity::PRODUCT_NAME) << m_links->replacedId(tag)
         << (QFileInfo(request.iconPath).isFile() ? request.iconPath : QString()) << marked_excerpt(request.title, kTitleChars)
         << body << actions
         << hints << timeout;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        throw OsError(QStringLiteral("Notification service unavailable: ") + reply.errorName() + QStringLiteral(": ")
                      + reply.errorMessage());
    const uint id = reply.arguments().constFirst().toUInt();
    m_links->remember(id, tag, {request.clickUrl, request.actionUrl});
}

void DbusNotifications::showMessageBox(const QString& title, const QString& message)
{
    QApplication* app = widgetApp();
    if (!app) {
        // A windowless process still leaves the message where a person can read it.
        std::fprintf(stderr, "%s: %s\n", title.toUtf8().constData(), message.toUtf8().constData());
        return;
    }
    if (QThread::currentThread() != app->thread()) {
        try {
            askFromWorker(app, QMessageBox::Critical, title, message, false);
        } catch (const OsError&) {
            // Ending anyway: nobody is left to read it.
        }
        return;
    }
    // On the window's own thread (start-up, before the loop runs) the box is that thread's modal dialog.
    std::unique_ptr<QMessageBox> box(makeBox(QMessageBox::Critical, title, message, false));
    box->exec();
}

bool DbusNotifications::askYesNo(const QString& title, const QString& message)
{
    QApplication* app = widgetApp();
    if (!app)
        throw OsError(QStringLiteral("No window system to ask: ") + title);
    if (QThread::currentThread() != app->thread())
        return askFromWorker(app, QMessageBox::Warning, title, message, true) == QMessageBox::Yes;
    std::unique_ptr<QMessageBox> box(makeBox(QMessageBox::Warning, title, message, true));
    return box->exec() == QMessageBox::Yes;
}

} // namespace qo::platform::linux_backend
