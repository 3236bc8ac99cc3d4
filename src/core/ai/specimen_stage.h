#pragma once
// Which pass of a capture an AI request belongs to. Every caller names it:
// there is deliberately no default, because the same entry is assembled very
// differently per pass (a custom Auto's own prompt on its first pass, the
// patient-registration check on its registration and save passes).

#include <QString>
#include <optional>

namespace qo::ai {

enum class SpecimenStage {
    Prepare,      // the first pass, copied to the clipboard at once
    Registration, // the patient-registration read of a custom Auto
    Save,         // the approval-only verification pass
};

// "prepare", "registration", "save".
QString stage_name(SpecimenStage stage);
// The stage of one of those names, else nothing.
std::optional<SpecimenStage> parse_stage(const QString& name);

} // namespace qo::ai
