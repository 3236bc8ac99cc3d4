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
        std::lock_guard lock(m_state->mutex);
        if (!m_state->service)
            m_state->service = std::make_unique<Default>();
        return *m_state->service;
    }
    std::unique_ptr<Service> install(std::unique_ptr<Service> service)
    {
        std::lock_guard lock(m_state->mutex);
        std::swap(m_state->service, service);
        return service;
    }

private:
    struct State {
        std::mutex mutex;
        std::unique_ptr<Service> service;
    };
    // Never freed: a thread still running while the process ends (a
    // detached connection thread naming itself) may ask for its service
    // after the statics were destroyed, and must find it whole.
    State* m_state = new State;
};

} // namespace qo::platform
