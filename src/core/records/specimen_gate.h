#pragma once
// The code-side checks a candidate passes before its record is written,
// whatever the verification pass says: the PCR endpoint gate (the table was
// seen from its first row to its last, with the image numbers in range), and
// the reclassification of the separate 19-virus PCR that earlier versions
// filed as the 24-virus multiplex panel.

#include "core/records/specimen_models.h"
#include "utils/json.h"

namespace qo::records {

inline constexpr int PANEL_GATE_DETAIL_LIMIT = 800;

// A candidate whose single virus coverage holds exactly the separate virus
// PCR table becomes a respiratory_virus_pcr candidate of kind nasal_swab;
// any other candidate is returned as it is.
SpecimenResult normalize_separate_virus_pcr_candidate(const SpecimenResult& candidate);

// Null when the gate passes (or does not apply: not a PCR candidate);
// otherwise {reason, detail, failures} (reason panel_incomplete or
// panel_coverage_missing). `imageCount` <= 0 means unknown.
Json panel_coverage_failure(const SpecimenResult& candidate, int imageCount);

} // namespace qo::records
