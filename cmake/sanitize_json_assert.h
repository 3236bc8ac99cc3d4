// Forced into every file of the sanitizer build (QUILLORBIT_SANITIZE) only.
// nlohmann::json checks its preconditions with assert(), which the optimised
// build compiles out: a const operator[] on a key that is not there then reads
// past the object's end, often without ASan noticing. Here a broken
// precondition is written where ASan and UBSan write their reports (their
// log_path), with the stack, and ends the process.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

namespace qo_sanitize {
[[noreturn]] inline void json_assert_failed(const char* condition, const char* file, int line)
{
    char summary[512];
    std::snprintf(summary, sizeof summary, "SUMMARY: nlohmann::json precondition failed: %s at %s:%d",
                  condition, file, line);
    __sanitizer_report_error_summary(summary);
    __sanitizer_print_stack_trace();
    std::abort();
}
} // namespace qo_sanitize

#define JSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::qo_sanitize::json_assert_failed(#x, __FILE__, __LINE__))
