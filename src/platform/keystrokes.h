#pragma once
// Synthetic key presses sent to the window that has the focus.
// Linux: XTest; tests: fake/.

#include <QString>
#include <memory>

namespace qo::platform {

enum class Key { Control, Command, V };

QString keyName(Key key);

class KeystrokeService {
public:
    virtual ~KeystrokeService() = default;
    // Each throws qo::OsError when the event could not be sent.
    virtual void press(Key key) = 0;
    virtual void release(Key key) = 0;
};

KeystrokeService& keystrokes();
std::unique_ptr<KeystrokeService> installKeystrokes(std::unique_ptr<KeystrokeService> service);

} // namespace qo::platform
