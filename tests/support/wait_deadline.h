#pragma once
// How long a test waits for something another thread, process, server or
// repaint brings about. A wait ends as soon as its condition holds, so this
// only bounds how long a real failure takes to be reported; it is set for a
// machine running a whole parallel suite (or two) at once, where a step that
// takes a few milliseconds alone can take many seconds.

namespace qo::test {

inline constexpr int kWaitDeadlineMs = 60000;

} // namespace qo::test
