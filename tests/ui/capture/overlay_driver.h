#pragma once
// Drives the real capture-overlay child under Xvfb: a known picture served as
// the screen, xdotool for the pointer and keys, and the child's answer read
// back as the caller sees it.

#include "utils/json.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

namespace qo::test {

// A picture in which every pixel differs from its neighbours' up to 4096
// pixels apart, so that any shifted or scaled crop shows.
QImage patternImage(const QSize& size);

// Runs xdotool (or another tool) to its end; false when it failed or hung.
bool runTool(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
             int timeoutMs = 60000);
bool xdotool(const QStringList& arguments);

// The visible windows of a process (xdotool search --onlyvisible --pid).
QStringList visibleWindows(qint64 pid);
// Waits until the process shows a window; false after the time limit.
bool waitForWindow(qint64 pid, int timeoutMs = 60000);

// Presses the left button at `from`, moves over the middle to `to`
// and releases it there (device pixels of the desktop).
bool drag(const QPoint& from, const QPoint& to);
// Presses the left button at `from` and moves to `to`, keeping it down.
bool pressAndMove(const QPoint& from, const QPoint& to);

// The overlay child, started with the built executable.
std::unique_ptr<QProcess> startOverlay(const QStringList& options, const QProcessEnvironment& environment);

// Waits for the child to end and returns its one result line parsed, or
// null (with the reason in `problem`) when stdout is not exactly one JSON line.
Json finishOverlay(QProcess& child, QString* problem, int* exitCode);

// The PNG of a result line, decoded without the program's own decoder.
QImage pngFromBase64(const Json& value);

// The same pixels (both converted to 32-bit RGB).
bool samePixels(const QImage& a, const QImage& b);

} // namespace qo::test
