/*
 * Records AI attempts as events and words them as Korean status lines. AttemptEvent::sent draws a
 * fresh id and stamps the start time, finished returns a copy with the outcome under the same id,
 * and CallLog::add uses that id to replace the waiting event, so an attempt stays one line.
 * CallLog::lines runs the kept events through describe, which shows a wait, a success with its
 * gist, or a failure worded by failure_reason. answer_gist produces short text of the kind the
 * gist field holds.
 */
#include "core/assistant/assistant_calls.h"

#include "core/assistant/prompt_assistant.h"
#include "core/relay/relay_client.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <atomic>
#include <cmath>

namespace qo::assistant {

namespace {

// Atomic, so attempts started on different threads still get distinct ids, which CallLog relies on
// as keys. Counting starts at 1, which leaves the default id 0 to events not made by sent().
std::atomic<qint64> g_nextId{1};

double nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// The English locale groups digits with commas: 1234 becomes "1,234".
QString count(qint64 n) { return QLocale(QLocale::English).toString(n); }

QString firstLine(const QString& text)
{
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    return end < 0 ? text : text.left(end);
}

// A missing member and one of another type both give an empty string, so callers handle an oddly
// shaped answer without a type error.
QString textMember(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QString scoreText(const Json& score)
{
    if (score.is_string())
        return QString::fromStdString(score.get<std::string>());
    if (score.is_number_integer())
        return QString::number(score.get<qint64>());
    if (score.is_number_float()) {
        const double value = score.get<double>();
        if (std::floor(value) == value && std::abs(value) < 1e15)
            return QString::fromStdString(json::formatDouble(value));
        return QString::fromStdString(json::formatDouble(value));
    }
    return QString::fromStdString(json::dumps(score, json::compact(false)));
}

// Round half to even, as the window shows whole seconds.
qint64 wholeSeconds(double seconds) { return qint64(std::nearbyint(seconds)); }

} // namespace

AttemptEvent AttemptEvent::sent(const QString& stage, int number, int total, const std::optional<QString>& route,
                                const std::optional<int>& limit)
{
    AttemptEvent event;
    event.id = g_nextId.fetch_add(1);
    event.stage = stage;
    event.number = number;
    event.total = total;
    event.route = route;
    event.limit = limit;
    event.sent_at = nowSeconds();
    return event;
}

// The event itself stays unchanged. No errorCode means success. unreadable_reply is not a
// parameter, so the copy carries over whatever value this event had.
AttemptEvent AttemptEvent::finished(double secondsTaken, const std::optional<QString>& errorCode,
                                    const std::optional<QString>& gist) const
{
    AttemptEvent copy = *this;
    copy.seconds = secondsTaken;
    copy.error_code = errorCode;
    copy.received = gist;
    return copy;
}

QString clip(const QString& text)
{
    const QString simple = text.simplified();
    if (simple.size() <= GIST_CHARS)
        return simple;
    // The cut can land just after a space, which is dropped so that the ellipsis touches a word.
    // The ellipsis comes on top of the limit: the result has at most 49 characters.
    QString cut = simple.left(GIST_CHARS);
    while (!cut.isEmpty() && cut.back().isSpace())
        cut.chop(1);
    return cut + QStringLiteral("…");
}

// The shapes are tested in a fixed order and the first match wins: an object with both a "changes"
// array and a "classification" is described by its changes. A new shape has to be placed with that
// in mind.
QString answer_gist(const QString& answer)
{
    const QString text = answer.trimmed();
    if (text.isEmpty())
        return QStringLiteral("빈 응답");
    Json object;
    bool parsed = false;
    // Without a brace there can be no object, so plain text skips the extraction. When the
    // extraction throws, parsed stays false and the answer is described as plain text too.
    if (text.contains(QLatin1Char('{'))) {
        try {
            object = extract_json_object(text);
            parsed = true;
        } catch (const PromptAssistantError&) {
        }
    }
    if (!parsed)
        return clip(QStringLiteral("출력 ") + count(text.size()) + QStringLiteral("자 · ") + firstLine(text));
    if (object.contains("changes") && object["changes"].is_array()) {
        const auto n = qint64(object["changes"].size());
        return n == 0 ? QStringLiteral("바꿀 곳 없음") : QStringLiteral("바꿀 곳 ") + count(n) + QStringLiteral("곳 제안");
    }
    static const QMap<QString, QString> labels = {{QStringLiteral("missing"), QStringLiteral("새 규칙 필요")},
                                                  {QStringLiteral("existing"), QStringLiteral("기존 규칙 있음")},
                                                  {QStringLiteral("conflict"), QStringLiteral("기존 규칙과 충돌")},
                                                  {QStringLiteral("uncertain"), QStringLiteral("판단 보류")}};
    const QString classification = textMember(object, "classification");
    // A missing or unknown classification is not among the labels and falls through to the shapes
    // below.
    if (labels.contains(classification)) {
        const QString plan = textMember(object, "change_plan").trimmed();
        return clip(plan.isEmpty() ? labels[classification] : labels[classification] + QStringLiteral(" · ") + plan);
    }
    if (object.contains("passed") && object.contains("score")) {
        // Only a JSON true counts as passed; the string "true" or the number 1 reads as not
        // passed.
        const bool passed = object["passed"].is_boolean() && object["passed"].get<bool>();
        return QStringLiteral("평가 ") + (passed ? QStringLiteral("통과") : QStringLiteral("미통과")) + QLatin1Char(' ')
            + scoreText(object["score"]) + QStringLiteral("점");
    }
    const QString type = textMember(object, "response_type");
    if (type == QLatin1String("guidance"))
        return QStringLiteral("AI 확인 질문");
    if (type == QLatin1String("expected_output_draft")) {
        const QString expected = textMember(object, "expected_output").trimmed();
        return expected.isEmpty() ? QStringLiteral("AI 확인 질문")
                                  : clip(QStringLiteral("기대 출력 초안 · ") + firstLine(expected));
    }
    if (object.contains("change_summary") && object["change_summary"].is_array() && !object["change_summary"].empty()) {
        const Json& items = object["change_summary"];
        const QString first = items[0].is_string() ? QString::fromStdString(items[0].get<std::string>())
                                                   : QString::fromStdString(json::dumps(items[0], json::compact(false)));
        // Clipped before the count is appended, so a long first item cannot push the count out.
        // Three items end in " 외 2건".
        QString gist = clip(QStringLiteral("수정안 · ") + first);
        if (items.size() > 1)
            gist += QStringLiteral(" 외 ") + count(qint64(items.size()) - 1) + QStringLiteral("건");
        return gist;
    }
    if (object.contains("sections") && object["sections"].is_object())
        return QStringLiteral("수정안 · 구역 ") + count(qint64(object["sections"].size())) + QStringLiteral("곳");
    return QStringLiteral("응답 ") + count(text.size()) + QStringLiteral("자");
}

// Goes from the most specific evidence to the least: the unreadable reply flag beats any code,
// then come the known codes, and the relay's own wording takes the rest, including an event
// without a code.
QString failure_reason(const AttemptEvent& event)
{
    const QString code = event.error_code.value_or(QString());
    const QString provider = event.route ? QStringLiteral("Google") : QStringLiteral("AI 제공자");
    if (event.unreadable_reply)
        return QStringLiteral("받은 응답이 잘렸거나 손상되어 읽지 못함");
    if (code == QLatin1String("outcome_unknown")) {
        if (!event.limit)
            return QStringLiteral("응답 없음(시간 초과 또는 연결 끊김)");
        // Two seconds of slack, as a timeout may be measured slightly short of the limit. With a
        // limit of 60, a failure after 58.3 seconds reads as a timeout and one after 20 as a
        // broken connection. A missing duration counts as 0.
        if (event.seconds.value_or(0) >= *event.limit - 2)
            return QStringLiteral("제한 ") + QString::number(*event.limit) + QStringLiteral("초 안에 응답 없음");
        return QStringLiteral("연결이 끊겨 결과를 확인하지 못함");
    }
    if (code == QLatin1String("provider_busy"))
        return provider + QStringLiteral(" 요청 몰림(429)");
    static const QRegularExpression http(QStringLiteral("^provider_http_(\\d{3})$"));
    const auto match = http.match(code);
    // Exactly three digits match. 524, 520 and 522 get their own wording; "provider_http_503", for
    // example, becomes a server error with (503).
    if (match.hasMatch()) {
        const QString status = match.captured(1);
        if (status == QLatin1String("524"))
            return QStringLiteral("응답이 너무 오래 걸려 중간에 끊김(524)");
        if (status == QLatin1String("520") || status == QLatin1String("522"))
            return provider + QStringLiteral(" 연결 오류(") + status + QLatin1Char(')');
        return provider + QStringLiteral(" 서버 오류(") + status + QLatin1Char(')');
    }
    if (code == QLatin1String("invalid_response") || code == QLatin1String("empty_response"))
        return QStringLiteral("빈 응답 또는 형식 오류");
    return relay::message_for_code(code);
}

QString describe(const AttemptEvent& event, std::optional<double> now, const QString& stageName)
{
    QString head = QStringLiteral("시도 %1/%2 · ").arg(event.number).arg(event.total)
        + QDateTime::fromMSecsSinceEpoch(qint64(event.sent_at * 1000)).toString(QStringLiteral("HH:mm:ss"))
        + QStringLiteral(" 보냄");
    if (!stageName.isEmpty())
        head = stageName + QStringLiteral(" · ") + head;
    if (!event.seconds) {
        // Clamped at 0 because the wall clock can be set back after sending. The wait is
        // truncated, so 7.9 seconds shows as 7, while a finished duration is rounded below.
        const qint64 waited = std::max<qint64>(0, qint64(now.value_or(nowSeconds()) - event.sent_at));
        return head + QStringLiteral(" → 응답 기다리는 중 ") + QString::number(waited) + QStringLiteral("초");
    }
    const QString seconds = QString::number(wholeSeconds(*event.seconds));
    // The presence of a code decides, not its text: an empty error code still counts as a failure.
    if (!event.error_code) {
        QString line = head + QStringLiteral(" → ") + seconds + QStringLiteral("초 만에 받음");
        if (event.received && !event.received->isEmpty())
            line += QStringLiteral(": ") + *event.received;
        return line;
    }
    return head + QStringLiteral(" → ") + seconds + QStringLiteral("초 만에 실패: ") + failure_reason(event);
}

void CallLog::add(const AttemptEvent& event)
{
    // The order is recorded only when an id is first seen, so an attempt keeps its place however
    // late it finishes. This test must come before the assignment, which would make the id known
    // and leave it out of the order.
    if (!m_events.contains(event.id))
        m_order << event.id;
    m_events[event.id] = event;
}

QList<AttemptEvent> CallLog::events() const
{
    QList<AttemptEvent> out;
    for (qint64 id : m_order)
        out << m_events[id];
    return out;
}

QStringList CallLog::lines(std::optional<double> now, const QMap<QString, QString>& stageNames, int last) const
{
    QList<AttemptEvent> shown = events();
    QStringList out;
    // The omission line comes on top of the limit: 10 events with last = 3 give one line for the 7
    // left out and three attempts. A last of 0 shows them all.
    if (last > 0 && shown.size() > last) {
        out << QStringLiteral("앞선 호출 ") + QString::number(shown.size() - last) + QStringLiteral("건 생략");
        shown = shown.mid(shown.size() - last);
    }
    for (const AttemptEvent& event : shown)
        out << describe(event, now, stageNames.value(event.stage));
    return out;
}

} // namespace qo::assistant
