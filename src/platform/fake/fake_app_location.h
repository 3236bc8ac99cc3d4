#pragma once
// Bundle services for unit tests: moving is on, the translocation lookup and
// the process list answer what the test set.

#include "platform/app_location.h"

#include <QHash>
#include <mutex>

namespace qo::platform::fake {

class FakeAppLocation : public AppLocation {
public:
    bool bundlesMove() const override { return true; }
    std::optional<QString> translocatedOriginal(const QString& bundle) override
    {
        std::lock_guard lock(m_mutex);
        if (m_originals.contains(bundle))
            return m_originals.value(bundle);
        return std::nullopt;
    }
    std::optional<QList<ProcessImage>> processImages() override
    {
        std::lock_guard lock(m_mutex);
        return m_images;
    }

    void setOriginal(const QString& bundle, const QString& original)
    {
        std::lock_guard lock(m_mutex);
        m_originals.insert(bundle, original);
    }
    void setProcesses(const QList<ProcessImage>& images)
    {
        std::lock_guard lock(m_mutex);
        m_images = images;
    }

private:
    std::mutex m_mutex;
    QHash<QString, QString> m_originals;
    QList<ProcessImage> m_images;
};

} // namespace qo::platform::fake
