#pragma once
// What became of a request to the maker's servers, and the words every
// caller of the relay, the account server and the update server must show
// for it: one table, whose rows each caller's test runs against the loopback
// test server (each test provokes the outcome its own way).
//
//   void outcomes_data() { test::add_request_outcome_rows({"damaged sign-in", "keyring unavailable"}); }
//   void outcomes() { QFETCH(QString, outcome); ... QVERIFY2(test::words_hold(message), qPrintable(message)); }
//
// Columns: "outcome" (the row's name), "words" (every one must be in the
// message), "never" (none may be: what would be untrue or lead nowhere).

#include <QList>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace qo::test {

struct RequestOutcomeCase {
    QString name;
    QStringList words;
    QStringList never;
};

inline const QList<RequestOutcomeCase>& request_outcome_cases()
{
    static const QList<RequestOutcomeCase> cases = {
        // A stored sign-in no request can carry: nothing was sent; the cure is a new sign-in.
        {QStringLiteral("damaged sign-in"),
         {QStringLiteral("저장된 로그인 정보가 손상되어 요청을 보내지 않았습니다."),
          QStringLiteral("메인 창의 내 계정에서 다시 로그인하세요.")},
         {QStringLiteral("연결 실패"), QStringLiteral("연결하지 못했습니다")}},
        // No Secret Service in the session: the keyring is what to fix, not the account.
        {QStringLiteral("keyring unavailable"),
         {QStringLiteral("시스템 키링(Secret Service)을 사용할 수 없습니다."),
          QStringLiteral("키링 서비스(GNOME 키링, KWallet 등)가 실행 중인지 확인한 뒤")},
         {QStringLiteral("이용 등록을 확인하세요")}},
        // The keyring's unlock prompt dismissed or access denied.
        {QStringLiteral("keyring refused"),
         {QStringLiteral("시스템 키링이 접근을 거부했습니다(잠금 해제 창을 닫았거나 거부함)."),
          QStringLiteral("키링 잠금 해제 창이 뜨면 암호를 입력해 허용한 뒤")},
         {QStringLiteral("이용 등록을 확인하세요")}},
        // The relay refused this PC's sign-in with a code of its own.
        {QStringLiteral("sign-in refused"),
         {QStringLiteral("로그인 정보를 받아들이지 않아 요청을 처리하지 않았습니다."),
          QStringLiteral("메인 창의 내 계정에서 다시 로그인하세요.")},
         {QStringLiteral("연결하지 못했거나 응답이 올바르지 않습니다")}},
        // A retry that never left after a request that may have arrived.
        {QStringLiteral("retry not sent after one that may have arrived"),
         {QStringLiteral("요청을 보내지 않았습니다."), QStringLiteral("앞선 요청은 서버에 도착했을 수 있어"),
          QStringLiteral("'서버 상태 확인'으로 먼저 확인하세요.")},
         {QStringLiteral("서버에서 처리된 내용은 없습니다")}},
        // A job's request answered by a 502 page that is not the relay's answer: the connection held.
        {QStringLiteral("job answered by a 502 page"),
         {QStringLiteral("읽을 수 없는 응답(HTTP 502)을 받았습니다."), QStringLiteral("요청이 서버에 도착했을 수 있어"),
          QStringLiteral("'서버 상태 확인'으로 확인하세요.")},
         {QStringLiteral("연결이 끊겨"), QStringLiteral("연결하지 못했")}},
        // A job's request whose answer did not come in time: the connection held.
        {QStringLiteral("job read time-out"),
         {QStringLiteral("응답을 기다리는 시간이 지났습니다."), QStringLiteral("요청이 서버에 도착했을 수 있어"),
          QStringLiteral("'서버 상태 확인'으로 확인하세요.")},
         {QStringLiteral("연결이 끊겨"), QStringLiteral("연결하지 못했")}},
        // A medication verification that may have arrived: the dialog has no status check; its step is its own.
        {QStringLiteral("verification may have arrived"),
         {QStringLiteral("검증 요청이 서버에 도착했을 수 있어"), QStringLiteral("'다시 검증'을 누르세요.")},
         {QStringLiteral("상태를 확인하거나"), QStringLiteral("서버 상태 확인")}},
        // A new verification that never left, after one that may have arrived.
        {QStringLiteral("verification not sent after one that may have arrived"),
         {QStringLiteral("요청을 보내지 않았습니다."), QStringLiteral("앞선 검증 요청은 서버에 도착했을 수 있어"),
          QStringLiteral("인터넷 연결을 확인한 뒤 다시 시도")},
         {QStringLiteral("서버에서 처리된 내용은 없습니다")}},
        // The update or prompt server refused the connection: nothing was sent, the connection is what to check.
        {QStringLiteral("server refused the connection"),
         {QStringLiteral("서버에 연결하지 못해 요청을 보내지 않았습니다."),
          QStringLiteral("인터넷 연결을 확인한 뒤 다시 시도하고, 계속되면 관리자에게 알려주세요.")},
         {QStringLiteral("계정"), QStringLiteral("로그인")}},
        // A server error page (HTTP 503): answered, so try later.
        {QStringLiteral("server error page"),
         {QStringLiteral("오류가 발생했습니다. (HTTP 503)"), QStringLiteral("잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.")},
         {QStringLiteral("연결하지 못했")}},
        // An answer cut short: it cannot be read, so try later.
        {QStringLiteral("answer cut short"),
         {QStringLiteral("응답을 해석하지 못했습니다."), QStringLiteral("잠시 후 다시 시도하고, 계속되면 관리자에게 알려주세요.")},
         {QStringLiteral("연결하지 못했")}},
    };
    return cases;
}

// Adds the columns and the named rows (each name must be in the table).
inline void add_request_outcome_rows(const QStringList& names)
{
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QStringList>("never");
    for (const QString& name : names) {
        bool found = false;
        for (const RequestOutcomeCase& c : request_outcome_cases()) {
            if (c.name != name)
                continue;
            QTest::newRow(qPrintable(name)) << c.name << c.words << c.never;
            found = true;
        }
        if (!found)
            qFatal("No request outcome row named %s", qPrintable(name));
    }
}

// What is wrong with `message` for the row: "" when every word is there and
// none of the never-words.
inline QString words_problem(const QString& message, const QStringList& words, const QStringList& never)
{
    for (const QString& w : words)
        if (!message.contains(w))
            return QStringLiteral("missing \"%1\" in: %2").arg(w, message);
    for (const QString& w : never)
        if (message.contains(w))
            return QStringLiteral("untrue \"%1\" in: %2").arg(w, message);
    return {};
}

} // namespace qo::test

// Checks the fetched row's words against `message`.
#define QO_VERIFY_OUTCOME_WORDS(message)                                                                   \
    do {                                                                                                   \
        QFETCH(QStringList, words);                                                                        \
        QFETCH(QStringList, never);                                                                        \
        const QString problem_ = qo::test::words_problem((message), words, never);                         \
        QVERIFY2(problem_.isEmpty(), qPrintable(problem_));                                                \
    } while (false)
