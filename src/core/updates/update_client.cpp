/*
 * Asks the update server for the newest release, checks its answer and fetches the release file to
 * disk. check() turns the reply into an UpdateRelease through parse_release_manifest, and
 * download() expects such a value: it uses the path, size and lower-case hash without checking
 * their form again. Failures come as exceptions, while an empty result from check() means there is
 * nothing newer to install. The administrator client stands apart, with its own token and raw JSON
 * replies.
 */
#include "core/updates/update_client.h"

#include "core/account/endpoint_rule.h"
#include "core/relay/relay_http.h"
#include "core/relay/request_outcome.h"
#include "platform/platform.h"
#include "utils/app_identity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace qo::updates {

namespace {

constexpr int kMinTokenLength = 24;
constexpr int kMinAdminTokenLength = 32;
constexpr qint64 kPieceBytes = 1048576;
constexpr int kDownloadReadFloorMs = 120000;

UpdateManifestError incomplete() { return UpdateManifestError(QStringLiteral("업데이트 정보가 불완전하거나 안전하지 않습니다.")); }

QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// A member that is absent or null counts as missing.
const Json* member(const Json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Absent, null and empty text all come back empty, so callers can apply one default; a value of
// another type refuses the whole manifest.
QString optionalText(const Json& object, const char* name)
{
    const Json* value = member(object, name);
    if (!value)
        return {};
    if (!value->is_string())
        throw incomplete();
    return text(*value);
}

QUrl withPlatform(QUrl url)
{
    const QString platformName = platform::current().releasePlatform();
    if (!platformName.isEmpty()) {
        QUrlQuery query(url);
        query.addQueryItem(QStringLiteral("platform"), platformName);
        url.setQuery(query);
    }
    return url;
}

// Removes a file or link at path; true when nothing is left there.
bool removePath(const QString& path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

// False for a body that is not JSON, not an object or has no text under "error", so an unexpected
// error page does not pass for the given code.
bool jsonError(const QByteArray& body, const char* code)
{
    const std::optional<Json> parsed = json::tryParse(body);
    return parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string() &&
           (*parsed)["error"].get<std::string>() == code;
}

} // namespace

std::array<qint64, 3> parse_version(const QString& version)
{
    // Each part is a lone 0 or starts with 1 to 9, so 1.10.0 passes while 1.02.0, 1.2 and
    // 1.2.3-beta are refused.
    static const QRegularExpression rule(QStringLiteral("^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)$"));
    const QRegularExpressionMatch match = rule.match(version.trimmed());
    std::array<qint64, 3> parts{};
    bool ok = match.hasMatch();
    // toLongLong clears ok when a number does not fit 64 bits, which ends the loop:
    // 9223372036854775808.0.0 matches the pattern but is still refused.
    for (int i = 0; ok && i < 3; ++i)
        parts[size_t(i)] = match.captured(i + 1).toLongLong(&ok);
    if (!ok)
        throw InvalidValueError(QStringLiteral("Invalid release version: '%1'").arg(version));
    return parts;
}

// The arrays compare as numbers from the first part on, so 1.10.0 is newer than 1.9.9 (10 > 9) and
// an equal version is not newer. A malformed version on either side throws.
bool is_newer(const QString& candidate, const QString& current) { return parse_version(candidate) > parse_version(current); }

QString expected_asset_filename()
{
    const QString name = platform::current().releasePlatform();
    // parse_release_manifest lower-cases only the manifest's name before comparing, so the name
    // returned here must already be lower case or no release would be accepted.
    return name.isEmpty() ? QStringLiteral("quillorbit_setup.exe") : QStringLiteral("quillorbit-%1.zip").arg(name);
}

// The version goes into the name as given. From parse_release_manifest it holds only digits and
// dots, so it cannot add a folder to the path download() builds.
QString release_file_name(const QString& version)
{
    if (platform::current().releasePlatform().isEmpty())
        return QStringLiteral("Quillorbit_Setup_%1.exe").arg(version);
    return QStringLiteral("Quillorbit_%1.zip").arg(version);
}

UpdateRelease parse_release_manifest(const Json& payload)
{
    if (!payload.is_object() || !payload.contains("schema_version") || !payload["schema_version"].is_number_integer() ||
        payload["schema_version"].get<qint64>() != 1)
        throw UpdateManifestError(QStringLiteral("지원하지 않는 업데이트 정보 형식입니다."));

    UpdateRelease release;
    const Json* version = member(payload, "version");
    if (!version || !version->is_string())
        throw incomplete();
    try {
        parse_version(text(*version));
    } catch (const InvalidValueError&) {
        throw incomplete();
    }
    release.version = text(*version).trimmed();

    release.channel = optionalText(payload, "channel");
    if (release.channel.isEmpty())
        release.channel = QStringLiteral("stable");
    if (release.channel != u"stable" && release.channel != u"beta")
        throw incomplete();
    release.notes = optionalText(payload, "notes");
    release.published_at = optionalText(payload, "published_at");
    if (const Json* mandatory = member(payload, "mandatory")) {
        if (!mandatory->is_boolean())
            throw incomplete();
        release.mandatory = mandatory->get<bool>();
    }

    const Json* asset = member(payload, "asset");
    if (!asset || !asset->is_object())
        throw incomplete();
    const Json* path = member(*asset, "path");
    if (!path || !path->is_string())
        throw incomplete();
    release.asset.path = text(*path);
    // Only a file of the release area on the same server: nothing that
    // climbs out of it or names another host.
    if (!release.asset.path.startsWith(u"/v1/releases/") || release.asset.path.contains(u"..") ||
        release.asset.path.contains(u"://") || release.asset.path.contains(u'\\') ||
        release.asset.path.contains(u'?') || release.asset.path.contains(u'#'))
        throw incomplete();

    const Json* sha = member(*asset, "sha256");
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!sha || !sha->is_string() || !hex.match(text(*sha)).hasMatch())
        throw incomplete();
    // file_digest and download() produce lower-case hex and compare it exactly, so upper-case
    // digits from the server are folded here.
    release.asset.sha256 = text(*sha).toLower();

    const Json* size = member(*asset, "size");
    if (!size || !size->is_number_integer())
        throw incomplete();
    const qint64 bytes = size->get<qint64>();
    if (bytes < 1 || bytes > MAX_ASSET_BYTES)
        throw incomplete();
    release.asset.size = bytes;

    QString filename = optionalText(*asset, "filename");
    if (filename.isEmpty())
        filename = QStringLiteral("Quillorbit_Setup.exe");
    // Keeps what follows the last slash or backslash: setup/Quillorbit_Setup.exe becomes
    // Quillorbit_Setup.exe. A name ending in a separator becomes empty and fails the comparison
    // below.
    filename = filename.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    if (filename.toLower() != expected_asset_filename())
        throw incomplete();
    release.asset.filename = filename;
    return release;
}

std::optional<std::pair<QString, qint64>> file_digest(const QString& path)
{
    QFile file(path);
    if (!QFileInfo(path).isFile() || QFileInfo(path).isSymLink() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(kPieceBytes);
        if (piece.isEmpty() && file.error() != QFileDevice::NoError)
            return std::nullopt;
        hash.addData(piece);
        // Counted from the bytes hashed, so size and digest describe the same content even if the
        // file changes length meanwhile. An empty file gives 0 and the digest of no data.
        total += piece.size();
    }
    return std::make_pair(QString::fromLatin1(hash.result().toHex()), total);
}

UpdateClient::UpdateClient(const QString& endpoint, const QString& token, const QString& device_id,
                           const QString& current_version, const QString& channel, Timeouts timeout,
                           std::shared_ptr<relay::HttpSession> session)
    : m_token(token.trimmed())
    , m_deviceId(device_id.trimmed())
    , m_currentVersion(current_version.trimmed())
    , m_channel(channel)
    , m_timeout(timeout)
    , m_session(session ? std::move(session) : std::make_shared<relay::HttpSession>())
{
    m_endpoint = account::require_https_endpoint(endpoint);
    if (m_token.size() < kMinTokenLength)
        throw UpdateAuthError(QStringLiteral("업데이트 인증키가 등록되지 않았습니다."));
    // Called for its exception alone: check() compares against this version later, and a bad one
    // fails here before any request.
    parse_version(m_currentVersion);
    if (m_channel != u"stable" && m_channel != u"beta")
        throw InvalidValueError(QStringLiteral("지원하지 않는 업데이트 채널입니다."));
}

QList<QPair<QByteArray, QByteArray>> UpdateClient::headers(const QByteArray& accept) const
{
    const QByteArray version = m_currentVersion.toUtf8();
    return {{"Authorization", "Bearer " + m_token.toUtf8()},
            {"X-Quillorbit-Device-ID", m_deviceId.toUtf8()},
            {"X-Quillorbit-Version", version},
            {"Accept", accept},
            {"User-Agent", "Quillorbit/" + version}};
}

std::optional<UpdateRelease> UpdateClient::check()
{
    QUrl url(m_endpoint + QStringLiteral("/v1/releases/latest"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("channel"), m_channel);
    url.setQuery(query);
    url = withPlatform(url);

    const relay::HttpOutcome outcome =
        m_session->send("GET", url, headers(), std::nullopt, m_timeout.connectMs, m_timeout.readMs);
    // An outcome without a reply must carry a failure, since it is dereferenced here. The sign-in
    // case is tested first so that it gets its own exception type ahead of the general texts.
    if (!outcome.reply) {
        // A stored sign-in no request can carry is no connection failure:
        // nothing was sent, and a new sign-in replaces it. Not an
        // authorization refusal either, which would drop the registration.
        if (const std::optional<QString> words = relay::sign_in_words(*outcome.failure))
            throw UpdateSignInError(*words);
        // Every failure says what stopped it and what to do, in the words
        // every caller of the maker's servers uses.
        if (const std::optional<QString> code = relay::not_sent_code(*outcome.failure))
            throw UpdateError(*relay::not_sent_words(*code, relay::Server::Update));
        throw UpdateError(QStringLiteral("업데이트 서버의 응답을 받지 못했습니다. 잠시 후 다시 시도하고, 계속되면 관리자에게 "
                                         "알려주세요."));
    }
    const relay::HttpReply& reply = *outcome.reply;
    if (reply.status == 401 || reply.status == 403)
        throw UpdateAuthError(QStringLiteral("업데이트 인증키가 만료되었거나 허가되지 않았습니다."));
    // Only this error code means that there is no release to offer. Any other 404 goes on to the
    // status test below and becomes an error, so it is not mistaken for being up to date.
    if (reply.status == 404 && jsonError(reply.body, "release_not_found"))
        return std::nullopt;
    if (reply.status != 200)
        throw UpdateError(relay::unusable_answer_words(relay::Server::Update, reply.status));
    const std::optional<Json> payload = json::tryParse(reply.body);
    if (!payload)
        throw UpdateManifestError(relay::unusable_answer_words(relay::Server::Update, std::nullopt));
    UpdateRelease release = parse_release_manifest(*payload);
    // A manifest that names no channel counts as stable, so a client on beta refuses it.
    if (release.channel != m_channel)
        throw UpdateManifestError(QStringLiteral("요청한 업데이트 채널과 응답이 일치하지 않습니다."));
    // An equal or older version gives the same empty result as no release, so a downgrade is not
    // offered.
    if (!is_newer(release.version, m_currentVersion))
        return std::nullopt;
    return release;
}

QString UpdateClient::download(const UpdateRelease& release, const QString& destination_dir,
                               const std::function<void(qint64, qint64)>& progress)
{
    if (!QDir().mkpath(destination_dir))
        throw OsError(QStringLiteral("업데이트 다운로드 폴더를 만들 수 없습니다: %1").arg(destination_dir));
    const QString finalPath = QDir(destination_dir).filePath(release_file_name(release.version));
    const QString partPath = finalPath + QStringLiteral(".part");

    // exists() follows links and is false for a dangling one, hence the second test. file_digest
    // refuses links, so a link found here is removed and not returned as a finished download.
    if (QFileInfo(finalPath).exists() || QFileInfo(finalPath).isSymLink()) {
        const auto existing = file_digest(finalPath);
        if (existing && existing->first == release.asset.sha256 && existing->second == release.asset.size)
            return finalPath;
        if (!removePath(finalPath))
            throw OsError(QStringLiteral("이전 설치본을 지우지 못했습니다: %1").arg(finalPath), errno);
    }

    // The manifest path starts with a slash, which mid(1) drops because one is added here:
    // /v1/releases/a.zip lands once-slashed behind the endpoint.
    QUrl url(m_endpoint + u'/' + release.asset.path.mid(1));
    url = withPlatform(url);

    // Never written through a link someone left in the folder.
    if (!removePath(partPath))
        throw OsError(QStringLiteral("이전 다운로드 파일을 지우지 못했습니다: %1").arg(partPath), errno);
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw OsError(QStringLiteral("설치본을 저장할 수 없습니다: %1").arg(partPath));

    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 written = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const qint64 announced = release.asset.size;
    const relay::BodySink sink = [&](const QByteArray& piece) {
        // Large pieces are split so that progress moves in steps: 2.5 MiB is stored as slices of
        // 1, 1 and 0.5 MiB, with three progress calls.
        for (qsizetype at = 0; at < piece.size(); at += kPieceBytes) {
            const QByteArray slice = piece.mid(at, kPieceBytes);
            if (slice.isEmpty())
                continue;
            // Tested before writing, so no more than the announced size is stored: with 90 of 100
            // bytes written, a slice of 20 is refused whole and written stays 90.
            if (written + slice.size() > announced) {
                tooLarge = true;
                return false;
            }
            if (part.write(slice) != slice.size()) {
                writeFailed = true;
                return false;
            }
            // Hashed only after a full write, which keeps the hash, the count and the stored bytes
            // in step.
            hash.addData(slice);
            written += slice.size();
            if (progress)
                progress(written, announced);
        }
        return true;
    };
    // The larger read limit wins: the default 30000 ms is raised to 120000, while a caller's
    // 200000 stays.
    const relay::HttpOutcome outcome =
        m_session->send("GET", url, headers("application/octet-stream"), std::nullopt, m_timeout.connectMs,
                        std::max(m_timeout.readMs, kDownloadReadFloorMs), sink);

    const auto discard = [&] {
        part.close();
        removePath(partPath);
    };
    // Both flags are looked at before the outcome: a false from the sink is this method's own
    // decision and is reported by its cause, whatever send returns for it.
    if (tooLarge) {
        discard();
        throw UpdateIntegrityError(QStringLiteral("다운로드한 설치본 크기가 예상보다 큽니다."));
    }
    if (writeFailed) {
        discard();
        throw OsError(QStringLiteral("설치본을 저장하지 못했습니다: %1").arg(partPath));
    }
    if (!outcome.reply) {
        part.close(); // kept; the next download starts it over
        throw UpdateError(QStringLiteral("설치본 다운로드 중 연결이 끊어졌습니다."));
    }
    const int status = outcome.reply->status;
    if (status == 401 || status == 403) {
        discard();
        throw UpdateAuthError(QStringLiteral("설치본 다운로드 권한이 없습니다."));
    }
    if (status != 200) {
        discard();
        throw UpdateError(QStringLiteral("설치본 다운로드에 실패했습니다. (HTTP %1)").arg(status));
    }
    // flush hands Qt's buffer to the system first, since fsync covers only what the system already
    // has. Both come before the rename, so the final name is not given to data that may still be
    // lost in a crash.
    if (!part.flush() || ::fsync(part.handle()) != 0) {
        discard();
        throw OsError(QStringLiteral("설치본을 저장하지 못했습니다: %1").arg(partPath));
    }
    part.close();
    // A transfer that ended early shows as written below announced. The hash covers the bytes as
    // received; they are not read back from disk.
    if (written != announced || QString::fromLatin1(hash.result().toHex()) != release.asset.sha256) {
        removePath(partPath);
        throw UpdateIntegrityError(QStringLiteral("설치본 무결성 검증에 실패했습니다."));
    }
    // Both names lie in one folder, so the rename takes effect in a single step and the final name
    // does not show a half-written file.
    if (::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(finalPath).constData()) != 0) {
        // Saved first, since removePath can overwrite errno.
        const int error = errno;
        removePath(partPath);
        throw OsError(QStringLiteral("설치본을 저장하지 못했습니다: %1").arg(finalPath), error);
    }
    return finalPath;
}

UpdateAdminClient::UpdateAdminClient(const QString& endpoint, const QString& token,
                                     std::shared_ptr<relay::HttpSession> session, Timeouts timeout)
    : m_token(token.trimmed())
    , m_session(session ? std::move(session) : std::make_shared<relay::HttpSession>())
    , m_timeout(timeout)
{
    m_endpoint = account::require_https_endpoint(endpoint);
    if (m_token.size() < kMinAdminTokenLength)
        throw UpdateAuthError(QStringLiteral("업데이트 관리자 인증이 설정되지 않았습니다."));
}

Json UpdateAdminClient::request(const QByteArray& method, const QString& path, const std::optional<Json>& payload)
{
    std::optional<QByteArray> body;
    if (payload)
        body = json::dumpsBytes(*payload, json::compact(false));
    const relay::HeaderList headers = {{"Authorization", "Bearer " + m_token.toUtf8()},
                                       {"Accept", "application/json"},
                                       {"User-Agent", "Quillorbit-Update-Admin/1"}};
    const relay::HttpOutcome outcome =
        m_session->send(method, QUrl(m_endpoint + path), headers, body, m_timeout.connectMs, m_timeout.readMs);
    if (!outcome.reply)
        throw UpdateError(QStringLiteral("업데이트 관리 서버에 연결하지 못했습니다."));
    const int status = outcome.reply->status;
    if (status == 401 || status == 403)
        throw UpdateAuthError(QStringLiteral("업데이트 관리자 인증이 거부되었습니다."));
    if (status != 200 && status != 201)
        throw UpdateError(QStringLiteral("업데이트 관리 요청에 실패했습니다. (HTTP %1)").arg(status));
    // An empty body fails here even with a good status, so callers can rely on getting an object.
    const std::optional<Json> parsed = json::tryParse(outcome.reply->body);
    if (!parsed)
        throw UpdateError(QStringLiteral("업데이트 관리 응답을 해석하지 못했습니다."));
    if (!parsed->is_object())
        throw UpdateError(QStringLiteral("업데이트 관리 응답 형식이 올바르지 않습니다."));
    return *parsed;
}

} // namespace qo::updates
