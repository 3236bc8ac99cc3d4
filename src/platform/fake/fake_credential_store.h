#pragma once
// In-memory credential store for unit tests: holds secrets by target,
// records every call and can be told to be unreachable or to fail.

#include "platform/credential_store.h"

#include <QMap>
#include <QStringList>
#include <mutex>
#include <optional>

namespace qo::platform::fake {

class FakeCredentialStore : public CredentialStore {
public:
    struct Stored {
        QString secret;
        QString username;
        QString comment;
    };

    // Every field may be set by the test before the code under test runs.
    QMap<QString, Stored> entries; // by target
    bool unavailable = false;      // every call answers Unavailable
    bool refused = false;          // every call answers Refused (an unlock prompt dismissed)
    bool failReads = false;
    bool failWrites = false;
    CredentialStatus writeFailure = CredentialStatus::Failed; // what a failed write answers
    bool failRemoves = false;
    QStringList calls; // "read <target>", "write <target>", "remove <target>"

    CredentialResult read(const CredentialEntry& entry) override
    {
        std::lock_guard lock(m_mutex);
        calls << "read " + entry.target;
        if (auto failure = injected(failReads))
            return *failure;
        auto it = entries.constFind(entry.target);
        if (it == entries.constEnd())
            return {CredentialStatus::NotFound, {}, {}};
        return {CredentialStatus::Ok, it->secret, {}};
    }

    CredentialResult write(const CredentialEntry& entry, const QString& secret) override
    {
        std::lock_guard lock(m_mutex);
        calls << "write " + entry.target;
        if (auto failure = injected(failWrites)) {
            if (failWrites && !unavailable && !refused)
                failure->status = writeFailure;
            return *failure;
        }
        entries[entry.target] = {secret, entry.username, entry.comment};
        return {CredentialStatus::Ok, {}, {}};
    }

    CredentialResult remove(const CredentialEntry& entry) override
    {
        std::lock_guard lock(m_mutex);
        calls << "remove " + entry.target;
        if (auto failure = injected(failRemoves))
            return *failure;
        if (entries.remove(entry.target) == 0)
            return {CredentialStatus::NotFound, {}, {}};
        return {CredentialStatus::Ok, {}, {}};
    }

    QString secret(const QString& target) const
    {
        std::lock_guard lock(m_mutex);
        return entries.value(target).secret;
    }

private:
    std::optional<CredentialResult> injected(bool fail) const
    {
        if (unavailable)
            return CredentialResult{CredentialStatus::Unavailable, {}, "fake store unavailable"};
        if (refused)
            return CredentialResult{CredentialStatus::Refused, {}, "fake store refused"};
        if (fail)
            return CredentialResult{CredentialStatus::Failed, {}, "fake store failure"};
        return std::nullopt;
    }

    mutable std::mutex m_mutex;
};

} // namespace qo::platform::fake
