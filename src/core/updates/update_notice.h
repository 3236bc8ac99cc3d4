#pragma once
// The "a release is ready" notice is shown once per version.

#include <QString>

namespace qo::updates {

// notice.json in the updates folder of the user data directory.
QString notice_state_path();

// True the first time it is asked about a version, false afterwards. The
// version (trimmed) must be three dot-separated groups of digits, else
// InvalidValueError("업데이트 알림 버전 형식이 올바르지 않습니다."). A state
// file that cannot be read counts as empty; one that cannot be written is
// ignored.
bool should_show_update_notice(const QString& version);

} // namespace qo::updates
