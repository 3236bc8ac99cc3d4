/*
 * Holds the process's credential store in one slot, with the Linux backend as its real type, and
 * passes lookups and replacements through.
 */
#include "platform/credential_store.h"

#include "platform/linux/linux_credential_store.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {
ServiceSlot<CredentialStore, linux_backend::LinuxCredentialStore> g_store;
} // namespace

CredentialStore& credentialStore() { return g_store.get(); }

std::unique_ptr<CredentialStore> installCredentialStore(std::unique_ptr<CredentialStore> store)
{
    return g_store.install(std::move(store));
}

} // namespace qo::platform
