/*
 * Remembers the last announced version in a small JSON file and compares the next one with it.
 * Just one version is kept, so after 1.3.0 has been recorded, 1.2.0 counts as new again.
 */
#include "core/updates/update_notice.h"

#include "base/durable_file.h"
#include "base/errors.h"
#include "utils/json.h"
#include "utils/paths.h"
#include "utils/state_file.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace qo::updates {

QString notice_state_path()
{
    return QDir(paths::get_user_data_dir()).filePath(QStringLiteral("updates/notice.json"));
}

bool should_show_update_notice(const QString& version)
{
    const QString trimmed = version.trimmed();
    // Anchored at both ends: "1.2.3" passes, while "v1.2.3" and "1.2.3-beta" throw before the
    // state file is touched.
    static const QRegularExpression rule(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    if (!rule.match(trimmed).hasMatch())
        throw InvalidValueError(QStringLiteral("업데이트 알림 버전 형식이 올바르지 않습니다."));
    const QString path = notice_state_path();
    if (const std::optional<Json> state = json::readObjectFile(path)) {
        const Json& last = json::member(*state, "last_notified_version");
        if (last.is_string() && QString::fromStdString(last.get<std::string>()) == trimmed)
            return false;
    }
    // Recorded before the answer is returned, so asking uses the version up whether or not the
    // caller then shows anything.
    try {
        QDir().mkpath(QFileInfo(path).path());
        json::DumpOptions options;
        options.indent = 2;
        durable::write_file(path, json::dumpsBytes(Json{{"last_notified_version", toStd(trimmed)}}, options));
    } catch (const std::exception&) {
        // Shown again next time rather than never.
    }
    return true;
}

} // namespace qo::updates
