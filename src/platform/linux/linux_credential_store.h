#pragma once
// Secret Service (gnome-keyring, KWallet's bridge, KeePassXC...) through
// QtKeychain. QtKeychain jobs are asynchronous and tied to the thread that
// starts them, so every job runs on one private thread and the calling
// thread waits for its answer: the store can be used from any thread, also
// while the main thread is busy.

#include "platform/credential_store.h"

#include <mutex>

class QObject;
class QThread;

namespace qo::platform::linux_backend {

class LinuxCredentialStore : public CredentialStore {
public:
    LinuxCredentialStore();
    ~LinuxCredentialStore() override;

    CredentialResult read(const CredentialEntry& entry) override;
    CredentialResult write(const CredentialEntry& entry, const QString& secret) override;
    CredentialResult remove(const CredentialEntry& entry) override;

    // Stops the private thread (also run when the application object goes).
    void shutdown();

private:
    enum class Op { Read, Write, Remove };
    CredentialResult run(Op op, const CredentialEntry& entry, const QString& secret = {});
    bool ensureThread();

    std::mutex m_mutex;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};

} // namespace qo::platform::linux_backend
