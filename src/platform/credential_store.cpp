#include "platform/credential_store.h"

#include "platform/linux/linux_credential_store.h"

#include <mutex>

namespace qo::platform {

namespace {
std::mutex g_mutex;
std::unique_ptr<CredentialStore> g_store;
} // namespace

CredentialStore& credentialStore()
{
    std::lock_guard lock(g_mutex);
    if (!g_store)
        g_store = std::make_unique<linux_backend::LinuxCredentialStore>();
    return *g_store;
}

std::unique_ptr<CredentialStore> installCredentialStore(std::unique_ptr<CredentialStore> store)
{
    std::lock_guard lock(g_mutex);
    std::swap(g_store, store);
    return store;
}

} // namespace qo::platform
