/*
 * Answers application image questions on Linux, where bundles stay put and no path has a
 * translocated original, so the one real lookup pairs the pid and executable of each process from
 * list_user_processes(). Callers reach the implementation through appLocation(), which reads the
 * slot that installAppLocation() fills.
 */
#include "platform/app_location.h"

#include "platform/process_query.h"
#include "platform/service_slot.h"

namespace qo::platform {

namespace {

class LinuxAppLocation : public AppLocation {
public:
    bool bundlesMove() const override { return false; }
    std::optional<QString> translocatedOriginal(const QString&) override { return std::nullopt; }
    std::optional<QList<ProcessImage>> processImages() override
    {
        QList<ProcessImage> images;
        for (const UserProcess& process : list_user_processes())
            images.append({process.pid, process.executable});
        return images;
    }
};

ServiceSlot<AppLocation, LinuxAppLocation> g_location;

} // namespace

AppLocation& appLocation() { return g_location.get(); }

std::unique_ptr<AppLocation> installAppLocation(std::unique_ptr<AppLocation> location)
{
    return g_location.install(std::move(location));
}

} // namespace qo::platform
