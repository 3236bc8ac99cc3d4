#pragma once
// The user's operating-system credential store (Secret Service on Linux).
// Backends never throw: every call returns a status, and the caller turns a
// failure into its own user message. No backend ever falls back to storing a
// secret in a plain file.

#include <QString>
#include <memory>

namespace qo::platform {

// One named secret.
struct CredentialEntry {
    QString target;   // the entry's name, e.g. "Quillorbit/Updater"
    QString username; // the label the store shows beside it
    QString comment;  // optional description
};

enum class CredentialStatus {
    Ok,          // done (a read found a value)
    NotFound,    // no such entry
    Unavailable, // no credential store is reachable
    Refused,     // the store (or the user at its unlock prompt) denied access
    Failed,      // the store broke
};

struct CredentialResult {
    CredentialStatus status = CredentialStatus::Failed;
    QString secret; // the value read (reads only)
    QString detail; // the backend's own description of a failure, for logs

    bool ok() const { return status == CredentialStatus::Ok; }
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialResult read(const CredentialEntry& entry) = 0;
    // Adds the entry or replaces its secret.
    virtual CredentialResult write(const CredentialEntry& entry, const QString& secret) = 0;
    // Ok when an entry was removed, NotFound when there was none.
    virtual CredentialResult remove(const CredentialEntry& entry) = 0;
};

// The credential store of this process: the real backend unless a test
// installed another. Safe to call from any thread.
CredentialStore& credentialStore();
// Installs a backend (tests install fake::FakeCredentialStore). Returns the old one.
std::unique_ptr<CredentialStore> installCredentialStore(std::unique_ptr<CredentialStore> store);

} // namespace qo::platform
