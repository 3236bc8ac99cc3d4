#pragma once
// The update server's client: the release check, the verified download, the
// release manifest and its rules, the version rule, and the administrator
// client prompt synchronisation reads the change feed with.

#include "base/errors.h"
#include "utils/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace qo::relay {
class HttpSession;
}

namespace qo::updates {

// Failures whose what() is the Korean text shown to the user.
QO_DECLARE_ERROR(UpdateError, Error);
// The credential is missing, expired or refused.
QO_DECLARE_ERROR(UpdateAuthError, UpdateError);
// A stored sign-in that no request can carry, or that the system keyring
// would not hand out: nothing was sent, and checking again cannot help until
// the sign-in (or the keyring) is put right; what() names the step.
QO_DECLARE_ERROR(UpdateSignInError, UpdateError);
// The manifest is malformed or unsafe.
QO_DECLARE_ERROR(UpdateManifestError, UpdateError);
// The download does not match the manifest.
QO_DECLARE_ERROR(UpdateIntegrityError, UpdateError);

inline constexpr qint64 MAX_ASSET_BYTES = 1000000000;

// Three dot-separated numbers without leading zeros, after trimming.
// Throws InvalidValueError("Invalid release version: '<value>'").
std::array<qint64, 3> parse_version(const QString& version);
bool is_newer(const QString& candidate, const QString& current);

struct UpdateSettings {
    bool enabled = false;
    QString endpoint;
    QString channel = QStringLiteral("stable");
    bool check_on_startup = true;
    int check_interval_hours = 24;
};

struct UpdateAsset {
    QString path;
    QString sha256;
    qint64 size = 0;
    QString filename;
};

struct UpdateRelease {
    QString version;
    QString channel;
    QString notes;
    QString published_at;
    bool mandatory = false;
    UpdateAsset asset;
};

// The installer file name a manifest may name on this system (lower case).
QString expected_asset_filename();
// The name a verified release is kept under: Quillorbit_Setup_<v>.exe or Quillorbit_<v>.zip.
QString release_file_name(const QString& version);

// Validates the manifest object. Throws UpdateManifestError.
UpdateRelease parse_release_manifest(const Json& payload);

// Connect and read limits in milliseconds.
struct Timeouts {
    int connectMs = 5000;
    int readMs = 30000;
};

class UpdateClient {
public:
    // Throws UpdateAuthError for a token shorter than 24 characters,
    // InvalidValueError for a bad version, channel or base URL.
    UpdateClient(const QString& endpoint, const QString& token, const QString& device_id,
                 const QString& current_version, const QString& channel = QStringLiteral("stable"),
                 Timeouts timeout = {}, std::shared_ptr<relay::HttpSession> session = nullptr);

    const QString& endpoint() const { return m_endpoint; }
    const QString& channel() const { return m_channel; }
    relay::HttpSession& session() { return *m_session; }

    // Authorization, device id, version, Accept and User-Agent (name → value, in order).
    QList<QPair<QByteArray, QByteArray>> headers(const QByteArray& accept = "application/json") const;

    // A newer release of the channel, else nullopt. Throws the update failures.
    std::optional<UpdateRelease> check();

    // Downloads into destination_dir and returns the verified file's path.
    // progress(written, announced) after every piece.
    QString download(const UpdateRelease& release, const QString& destination_dir,
                     const std::function<void(qint64, qint64)>& progress = {});

private:
    QString m_endpoint;
    QString m_token;
    QString m_deviceId;
    QString m_currentVersion;
    QString m_channel;
    Timeouts m_timeout;
    std::shared_ptr<relay::HttpSession> m_session;
};

class UpdateAdminClient {
public:
    // Throws UpdateAuthError for a token shorter than 32 characters.
    UpdateAdminClient(const QString& endpoint, const QString& token,
                      std::shared_ptr<relay::HttpSession> session = nullptr, Timeouts timeout = {});

    // One administrator call; returns the reply object. Throws UpdateError/UpdateAuthError.
    Json request(const QByteArray& method, const QString& path, const std::optional<Json>& payload = std::nullopt);

private:
    QString m_endpoint;
    QString m_token;
    std::shared_ptr<relay::HttpSession> m_session;
    Timeouts m_timeout;
};

// The SHA-256 of a file as 64 lower-case hex digits and its size; nullopt
// when it cannot be read.
std::optional<std::pair<QString, qint64>> file_digest(const QString& path);

} // namespace qo::updates
