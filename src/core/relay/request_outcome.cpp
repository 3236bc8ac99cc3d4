/*
 * Sorts request outcomes into delivery classes and builds the Korean sentences the user reads
 * about them. One table of codes drives both: a code found in it was stopped before leaving, and
 * its row supplies the words. A transport failure becomes such a code in not_sent_code and a
 * keyring failure in keyring_code; the code then goes to a not_sent_words overload, and these all
 * end in notSentWords. Requests that got no answer, or an unusable one, take their words from
 * separate functions. Nothing is kept between calls except the constant table.
 */
#include "core/relay/request_outcome.h"

#include <QHash>

namespace qo::relay {

namespace {

// A request that never left: what stopped it (%1: the server's name),
// whether to say that nothing was processed (the damaged sign-in's words
// never did), and what to do.
struct NotSent {
    const char* cause;
    bool assure;
    // Null means that the advice comes from credential_store_words instead.
    const char* step;
};

// Membership counts as much as the words: delivery_of reports a code in this table as NotSent, so
// a row belongs here only if the failure surely comes before sending.
const QHash<QString, NotSent>& notSent()
{
    static const QHash<QString, NotSent> table = {
        {"relay_unreachable",
         {"%1에 연결하지 못해 요청을 보내지 않았습니다.", true,
          "인터넷 연결을 확인한 뒤 다시 시도하고, 계속되면 관리자에게 알려주세요."}},
        {"relay_name_unresolved",
         {"%1 주소를 찾지 못해 요청을 보내지 않았습니다.", true,
          "인터넷 연결(DNS)을 확인한 뒤 다시 시도하세요."}},
        {"relay_tls_failed",
         {"%1와 보안 연결을 맺지 못해 요청을 보내지 않았습니다.", true,
          "PC의 날짜·시간과 병원 네트워크의 보안 장비(인증서) 설정을 확인하세요."}},
        {"proxy_refused",
         {"프록시 서버가 연결을 거부해 요청을 보내지 않았습니다.", true, "프록시 주소와 인증 정보를 확인하세요."}},
        {"credential_damaged",
         {"저장된 로그인 정보가 손상되어 요청을 보내지 않았습니다.", false, "메인 창의 내 계정에서 다시 로그인하세요."}},
        // The keyring's own step follows (credential_store_words).
        {"keyring_unavailable", {"로그인 정보를 읽지 못해 요청을 보내지 않았습니다.", true, nullptr}},
        {"keyring_refused", {"로그인 정보를 읽지 못해 요청을 보내지 않았습니다.", true, nullptr}},
    };
    return table;
}

const char* const kNothingProcessed = "서버에서 처리된 내용은 없습니다.";

QString serverName(Server server)
{
    switch (server) {
    case Server::Update:
        return QStringLiteral("업데이트 서버");
    case Server::Prompt:
        return QStringLiteral("프롬프트 서버");
    case Server::Relay:
        break;
    }
    return QStringLiteral("중앙 API 서버");
}

// What is said of an earlier attempt in doubt, by the work it belongs to.
QString earlierInDoubtWords(Work work)
{
    if (work == Work::Verification)
        return QStringLiteral("다만 앞선 검증 요청은 서버에 도착했을 수 있어 처리(과금) 여부를 아직 알 수 없습니다.");
    return QStringLiteral("다만 이 작업의 앞선 요청은 서버에 도착했을 수 있어 처리(과금) 여부를 아직 알 수 없습니다. "
                          "작업 기록의 '서버 상태 확인'으로 먼저 확인하세요.");
}

// Joins cause, then doubt or assurance, then step, with single spaces. "relay_unreachable" for
// Server::Prompt gives the cause naming 프롬프트 서버, the assurance that nothing was processed, and the
// advice to check the internet connection.
std::optional<QString> notSentWords(const QString& code, Server server, std::optional<Work> earlierInDoubt)
{
    const auto it = notSent().constFind(code);
    if (it == notSent().constEnd())
        return std::nullopt;
    QString words = QString::fromUtf8(it->cause);
    // Some causes name no server, and QString::arg prints a runtime warning when the text has no
    // placeholder.
    if (words.contains(QLatin1String("%1")))
        words = words.arg(serverName(server));
    // The doubt replaces the assurance, never joins it: with an earlier attempt unresolved, saying
    // that nothing was processed could be false for the work as a whole.
    if (earlierInDoubt)
        words += u' ' + earlierInDoubtWords(*earlierInDoubt);
    else if (it->assure && server != Server::Update) // a check changes nothing on the server
        words += u' ' + QString::fromUtf8(kNothingProcessed);
    if (it->step)
        words += u' ' + QString::fromUtf8(it->step);
    else
        words += u' '
                 + account::credential_store_words(code == u"keyring_refused" ? account::CredentialStoreCause::Refused
                                                                                : account::CredentialStoreCause::Unavailable,
                                                   false);
    return words;
}

} // namespace

Delivery delivery_of(const QString& code)
{
    if (notSent().contains(code))
        return Delivery::NotSent;
    if (code == u"outcome_unknown" || code == u"request_in_progress")
        return Delivery::MayHaveArrived;
    // Any code not known above, an empty one included, counts as answered; a new code for a
    // request in doubt has to be added to the test before this.
    return Delivery::Answered;
}

std::optional<QString> not_sent_code(const TransportFailure& failure)
{
    if (!failure.notSent)
        return std::nullopt;
    // Has to come before the category lookup: exception_detail has no category for this type, so a
    // chain holding it alone would be "transport" and end as "relay_unreachable", sending the user
    // to check the network instead of signing in again.
    if (!failure.chain.isEmpty() && failure.chain.first().type == u"InvalidHeader")
        return QStringLiteral("credential_damaged"); // the one header that comes from outside
    const std::string category = exception_detail(failure).value("category", std::string());
    if (category == "dns")
        return QStringLiteral("relay_name_unresolved");
    if (category == "proxy_connection")
        return QStringLiteral("proxy_refused");
    if (category == "tls" || category == "tls_certificate")
        return QStringLiteral("relay_tls_failed");
    // Refused connections, connect timeouts and the remaining categories share one code, because
    // the user's next step is the same.
    return QStringLiteral("relay_unreachable");
}

QString keyring_code(account::CredentialStoreCause cause)
{
    return cause == account::CredentialStoreCause::Refused ? QStringLiteral("keyring_refused")
                                                           : QStringLiteral("keyring_unavailable");
}

std::optional<QString> not_sent_words(const QString& code, bool earlierMayHaveArrived)
{
    // The flag form speaks for a capture job, so its doubt sentence points to the job's server
    // status check.
    return notSentWords(code, Server::Relay, earlierMayHaveArrived ? std::optional<Work>(Work::Job) : std::nullopt);
}

std::optional<QString> not_sent_words(const QString& code, Server server)
{
    return notSentWords(code, server, std::nullopt);
}

std::optional<QString> not_sent_words(const QString& code, Work earlierInDoubt)
{
    return notSentWords(code, Server::Relay, earlierInDoubt);
}

QString no_answer_cause(const Json& diagnostic)
{
    if (!diagnostic.is_object())
        return {};
    const QString category = json::stringValue(diagnostic, "category");
    if (category == u"read_timeout" || category == u"timeout")
        return QStringLiteral("응답을 기다리는 시간이 지났습니다.");
    if (category == u"connection_reset" || category == u"connection_aborted")
        return QStringLiteral("응답을 받기 전에 연결이 끊겼습니다.");
    // Reached only when the category explained nothing. A status of 0 or a non-integer is treated
    // as no status.
    const Json status = diagnostic.value("http_status", Json());
    if (status.is_number_integer() && status.get<qint64>() > 0)
        return QStringLiteral("읽을 수 없는 응답(HTTP %1)을 받았습니다.").arg(status.get<qint64>());
    return {};
}

QString may_have_arrived_words(Work work, const QString& cause)
{
    QString words = cause.isEmpty() ? QString() : cause + u' ';
    if (work == Work::Verification)
        return words
               + QStringLiteral("검증 요청이 서버에 도착했을 수 있어 처리(과금) 여부를 알 수 없습니다. 이 창에서는 처리 "
                                "여부를 확인할 수 없으니, 결과가 필요하면 '다시 검증'을 누르세요.");
    return words
           + QStringLiteral("요청이 서버에 도착했을 수 있어 처리(과금) 여부를 아직 알 수 없습니다. '서버 상태 확인'으로 "
                            "확인하세요.");
}

QString unusable_answer_words(Server server, std::optional<int> httpStatus)
{
    // The first arg fills %1 with the server name and the second fills %2 with the status; without
    // a status the body is what could not be read.
    const QString cause = httpStatus ? QStringLiteral("%1 오류가 발생했습니다. (HTTP %2)").arg(serverName(server)).arg(*httpStatus)
                                     : QStringLiteral("%1 응답을 해석하지 못했습니다. 응답이 중간에 끊겼거나 형식이 "
                                                      "다릅니다.")
                                           .arg(serverName(server));
    return cause + QStringLiteral(" 잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.");
}

std::optional<QString> sign_in_words(const QString& code)
{
    if (code == QLatin1String(SIGN_IN_REFUSED))
        return QStringLiteral("서버가 이 PC의 로그인 정보를 받아들이지 않아 요청을 처리하지 않았습니다. "
                              "메인 창의 내 계정에서 다시 로그인하세요.");
    // These three codes are in the not-sent table, so the result here always holds words.
    if (code == u"credential_damaged" || code == u"keyring_unavailable" || code == u"keyring_refused")
        return not_sent_words(code);
    return std::nullopt;
}

std::optional<QString> sign_in_words(const TransportFailure& failure)
{
    const std::optional<QString> code = not_sent_code(failure);
    // Other unsent failures, such as a DNS failure, do have a code but are no sign-in problem, so
    // they give nullopt.
    if (code && *code == u"credential_damaged")
        return sign_in_words(*code);
    return std::nullopt;
}

} // namespace qo::relay
