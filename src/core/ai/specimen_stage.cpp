/*
 * Converts pass names to and from the enum; the names also travel on the worker's command line.
 */
#include "core/ai/specimen_stage.h"

namespace qo::ai {

QString stage_name(SpecimenStage stage)
{
    switch (stage) {
    case SpecimenStage::Prepare: return QStringLiteral("prepare");
    case SpecimenStage::Registration: return QStringLiteral("registration");
    case SpecimenStage::Save: return QStringLiteral("save");
    }
    // Only a value outside the enum, such as a cast integer, gets here.
    return QStringLiteral("save");
}

std::optional<SpecimenStage> parse_stage(const QString& name)
{
    // Exact match: "Prepare" or "save " gives nothing.
    if (name == QLatin1String("prepare"))
        return SpecimenStage::Prepare;
    if (name == QLatin1String("registration"))
        return SpecimenStage::Registration;
    if (name == QLatin1String("save"))
        return SpecimenStage::Save;
    return std::nullopt;
}

} // namespace qo::ai
