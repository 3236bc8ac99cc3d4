/*
 * Turns the user's settings into the values an update client needs, builds that client with the
 * stored credentials, and prepares the download folder.
 */
#include "core/updates/update_service.h"

#include "core/account/endpoint_rule.h"
#include "core/account/update_credentials.h"
#include "platform/platform.h"
#include "utils/settings.h"

#include <QDir>

namespace qo::updates {

namespace {

// Strips every trailing slash, so "base//" becomes "base"; a lone "/" becomes empty, which leaves
// updates disabled in settings_from_config.
QString withoutTrailingSlashes(QString url)
{
    url = url.trimmed();
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

} // namespace

UpdateSettings settings_from_config(const settings::Settings& config)
{
    UpdateSettings settings;
    QString endpoint = qEnvironmentVariable("QUILLORBIT_UPDATE_ENDPOINT").trimmed();
    if (endpoint.isEmpty())
        endpoint = config.updates_endpoint().value_or(QString());
    if (endpoint.isEmpty())
        endpoint = account::builtin_update_base_url();
    settings.endpoint = withoutTrailingSlashes(endpoint);
    settings.channel = config.updates_channel();
    settings.check_interval_hours = config.updates_check_interval_hours();
    // Tests the stripped endpoint, so this has to come after the assignment above.
    settings.enabled = config.updates_enabled() && !settings.endpoint.isEmpty();
    settings.check_on_startup = config.updates_check_on_startup();
    return settings;
}

std::unique_ptr<UpdateClient> make_client(const UpdateSettings& settings, const QString& current_version)
{
    // Token and device id are asked for on each call, so a client made after registration can get
    // the token stored by then.
    const QString token = account::read_update_token().value_or(QString());
    return std::make_unique<UpdateClient>(settings.endpoint, token, account::get_update_device_id(), current_version,
                                          settings.channel);
}

QString update_download_dir()
{
    const QString dir = platform::current().updateDownloadDir();
    // mkpath also succeeds when the folder already exists, so repeated calls are fine.
    if (!QDir().mkpath(dir))
        throw OsError(QStringLiteral("업데이트 다운로드 폴더를 만들 수 없습니다: %1").arg(dir));
    return dir;
}

} // namespace qo::updates
