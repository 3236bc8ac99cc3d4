#pragma once
// Failures of the job store whose message a window shows unchanged.

#include "base/errors.h"

namespace qo::jobs {

using ::qo::Error;
QO_DECLARE_ERROR(JobError, Error);

} // namespace qo::jobs
