#pragma once
// What the move of a macOS application bundle into /Applications needs of
// the system beyond outside tools: whether this system ships bundles at
// all, where a translocated (randomised read-only) bundle really lives, and
// which processes run which executable. The macOS backend asks the Security
// framework and the process library; Linux has no bundles, so nothing is
// offered there, and its process list comes from /proc.

#include <QList>
#include <QString>
#include <memory>
#include <optional>

namespace qo::platform {

struct ProcessImage {
    qint64 pid = 0;
    QString executable;
};

class AppLocation {
public:
    virtual ~AppLocation() = default;

    // True where the program runs from an application bundle that may be moved.
    virtual bool bundlesMove() const = 0;
    // Where a translocated bundle really lives; nullopt when the lookup fails.
    virtual std::optional<QString> translocatedOriginal(const QString& bundle) = 0;
    // Every process the system describes, with its executable; nullopt when
    // the list cannot be had.
    virtual std::optional<QList<ProcessImage>> processImages() = 0;
};

AppLocation& appLocation();
std::unique_ptr<AppLocation> installAppLocation(std::unique_ptr<AppLocation> location);

} // namespace qo::platform
