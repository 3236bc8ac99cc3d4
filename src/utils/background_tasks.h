#pragma once
// Short-lived work that must not hold up its caller (showing a notification,
// the remote-clipboard focus pulse, deleting a thumbnail later). Each task
// runs on its own named thread; an exception is logged, never propagated.
// Shutdown wakes every task's waits and joins them within a time limit.

#include <QString>
#include <exception>
#include <functional>

namespace qo::background {

// Starts fn on a new thread named `name` (the first 15 bytes show in ps/top).
void run(const QString& name, std::function<void()> fn);

// Sleeps up to ms milliseconds. Returns false when the sleep was cut short
// by shutdown(); the task should then end.
bool sleep_for(int ms);

// True once shutdown() was called.
bool stopping();

// Wakes every sleeping task and waits up to timeoutMs for all to end.
// Returns true when none is left running. Later run() calls still start
// tasks, whose sleeps then return at once.
bool shutdown(int timeoutMs);

// Waits up to timeoutMs until no task runs (tests).
bool wait_idle(int timeoutMs);

// Tasks running now.
int running();

// The type of an exception for logs that must not carry its message:
// qo::Error's typeName(), else the C++ type name.
QString exception_type(const std::exception& e);

// Allows sleeps again after shutdown() (tests).
void reset_for_tests();

} // namespace qo::background
