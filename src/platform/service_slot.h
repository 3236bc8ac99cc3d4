#pragma once
// One instance of a platform service per process: the Linux backend, made on
// first use, unless a test installed another. install() hands back the one it
// replaced, so a test can put it back.

#include <memory>
#include <mutex>

namespace qo::platform {

template <typename Service, typename Default>
class ServiceSlot {
public:
    Service& get()
    {
        std::lock_guard lock(m_mutex);
        if (!m_service)
            m_service = std::make_unique<Default>();
        return *m_service;
    }
    std::unique_ptr<Service> install(std::unique_ptr<Service> service)
    {
        std::lock_guard lock(m_mutex);
        std::swap(m_service, service);
        return service;
    }

private:
    std::mutex m_mutex;
    std::unique_ptr<Service> m_service;
};

} // namespace qo::platform
