/*
 * Carries out credential reads, writes and removals as QtKeychain jobs on a private thread while
 * the caller blocks. The public methods all go through run(), which starts the thread on first
 * use, queues the job and waits on a promise that the job's finished handler fulfils. A general
 * failure is then checked against the session bus, so that an absent service is told apart from
 * one that broke. A global pointer to the latest store lets a post routine stop its thread when
 * the application object goes.
 */
#include "platform/linux/linux_credential_store.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QThread>
#include <qt6keychain/keychain.h>

#include <chrono>
#include <future>

namespace qo::platform::linux_backend {

namespace {

// Every entry is one secret per service name; the key is fixed, as the
// macOS keychain's account is.
const QString kKey = QStringLiteral("device-token");
// D-Bus calls time out after 25 s; an answer later than this never comes.
constexpr auto kAnswerLimit = std::chrono::seconds(40);

// Guards g_live. Where both locks are needed, this one is taken before the store's m_mutex.
std::mutex g_liveMutex;
LinuxCredentialStore* g_live = nullptr;

void stopLiveStore()
{
    // Held through shutdown(), so a store being destroyed on another thread waits in its
    // destructor until this call has finished with the pointer.
    std::lock_guard lock(g_liveMutex);
    if (g_live)
        g_live->shutdown();
}

// Failed is the catch-all, and the only status run() looks at again; a missing backend is already
// Unavailable here.
CredentialStatus statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError: return CredentialStatus::Ok;
    case QKeychain::EntryNotFound: return CredentialStatus::NotFound;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented: return CredentialStatus::Unavailable;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser: return CredentialStatus::Refused;
    default: return CredentialStatus::Failed;
    }
}

// Whether a Secret Service can be reached on the session bus, running or
// started on demand. QtKeychain reports a bus that is not there, or has no
// such service, as a plain error; the user's remedy differs from that of a
// store that broke.
bool secretServiceReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name))
        return true;
    // A service that is not running yet still counts if the bus can start it on demand. An error
    // or no reply within 5 s counts as unreachable.
    const QDBusReply<QStringList> activatable =
        bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")),
                 QDBus::Block, 5000);
    return activatable.isValid() && activatable.value().contains(name);
}

} // namespace

LinuxCredentialStore::LinuxCredentialStore()
{
    std::lock_guard lock(g_liveMutex);
    g_live = this;
}

LinuxCredentialStore::~LinuxCredentialStore()
{
    {
        // A store created later may have taken the slot; clearing it regardless would hide that
        // store from stopLiveStore().
        std::lock_guard lock(g_liveMutex);
        if (g_live == this)
            g_live = nullptr;
    }
    shutdown();
}

void LinuxCredentialStore::shutdown()
{
    // A null m_thread means never started or already stopped, so the post routine and the
    // destructor can both call this.
    std::lock_guard lock(m_mutex);
    if (!m_thread)
        return;
    m_thread->quit();
    m_thread->wait(5000);
    delete m_context;
    m_context = nullptr;
    delete m_thread;
    m_thread = nullptr;
}

// Expects the caller to hold m_mutex, as run() does. Returns false only when there is no
// application object, which run() reports as Unavailable.
bool LinuxCredentialStore::ensureThread()
{
    if (m_thread)
        return true;
    if (!QCoreApplication::instance())
        return false;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("QuillorbitCredentialStore"));
    // Work queued to this object runs on the private thread because the object is moved there; a
    // QThread object itself belongs to the thread that created it.
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    m_thread->start();
    // Registered once per process, not per store: the routine finds its store through g_live.
    static std::once_flag registered;
    std::call_once(registered, [] { qAddPostRoutine(stopLiveStore); });
    return true;
}

CredentialResult LinuxCredentialStore::run(Op op, const CredentialEntry& entry, const QString& secret)
{
    // Shared between the caller and the job, so an answer that comes after the caller has given up
    // still has a promise to land in.
    auto promise = std::make_shared<std::promise<CredentialResult>>();
    std::future<CredentialResult> answer = promise->get_future();
    {
        // Covers starting the thread and posting the job, so shutdown() cannot delete the context
        // in between. It is released before the wait, so other callers can queue jobs meanwhile.
        std::lock_guard lock(m_mutex);
        if (!ensureThread())
            return {CredentialStatus::Unavailable, {}, QStringLiteral("no application object")};
        QObject* context = m_context;
        QMetaObject::invokeMethod(
            context,
            [op, entry, secret, promise, context] {
                QKeychain::Job* job = nullptr;
                if (op == Op::Read) {
                    job = new QKeychain::ReadPasswordJob(entry.target);
                } else if (op == Op::Write) {
                    auto* write = new QKeychain::WritePasswordJob(entry.target);
                    write->setTextData(secret);
                    job = write;
                } else {
                    job = new QKeychain::DeletePasswordJob(entry.target);
                }
                // The finished handler reads the result and then disposes of the job itself with
                // deleteLater().
                job->setAutoDelete(false);
                job->setInsecureFallback(false); // never a plain-text file
                job->setKey(kKey);
                QObject::connect(job, &QKeychain::Job::finished, context, [op, promise](QKeychain::Job* done) {
                    CredentialResult result;
                    result.status = statusOf(done->error());
                    if (!result.ok())
                        result.detail = done->errorString();
                    if (op == Op::Read && result.ok())
                        result.secret = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
                    // Wakes the caller blocked in wait_for(); the result is complete by now and is
                    // not touched afterwards.
                    promise->set_value(result);
                    done->deleteLater();
                });
                job->start();
            },
            Qt::QueuedConnection);
    }
    if (answer.wait_for(kAnswerLimit) != std::future_status::ready)
        return {CredentialStatus::Failed, {}, QStringLiteral("the credential store did not answer")};
    CredentialResult result = answer.get();
    if (result.status == CredentialStatus::Failed && !secretServiceReachable())
        result.status = CredentialStatus::Unavailable;
    return result;
}

CredentialResult LinuxCredentialStore::read(const CredentialEntry& entry) { return run(Op::Read, entry); }

CredentialResult LinuxCredentialStore::write(const CredentialEntry& entry, const QString& secret)
{
    return run(Op::Write, entry, secret);
}

CredentialResult LinuxCredentialStore::remove(const CredentialEntry& entry)
{
    // A delete of a missing item succeeds silently in the Secret Service, so
    // look first to tell "removed" from "there was none".
    const CredentialResult existing = run(Op::Read, entry);
    // Any status but Ok ends here, so a refused or unavailable store is reported as such and no
    // delete is tried. With two jobs in a row, a removal can wait for answers up to 2 x 40 = 80 s.
    if (!existing.ok())
        return existing;
    CredentialResult result = run(Op::Remove, entry);
    if (result.status == CredentialStatus::NotFound)
        result.status = CredentialStatus::Ok; // gone between the two calls
    return result;
}

} // namespace qo::platform::linux_backend
