#include "core/ai/worker_failure_text.h"

#include <QRegularExpression>

namespace qo::ai {

namespace {

bool hasHangul(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3)
            return true;
    }
    return false;
}

// The fixed English failure texts of the request builder, the AI client and
// the worker launcher, matched at the start (a detail may follow a colon).
struct KnownText {
    const char* pattern;
    const char* korean; // %1: the first number of the match, when the pattern has one
};

const KnownText kKnown[] = {
    {"^Unexpected response format", "AI 응답 형식이 올바르지 않습니다."},
    {"^API request timed out after (\\d+) seconds", "AI 응답을 %1초 안에 받지 못했습니다."},
    {"^Network request failed", "AI 서버와 통신하지 못했습니다. 네트워크 연결을 확인하세요."},
    {"^Content storage is not authorized", "환자 내용 저장이 허용되지 않아 저장 검증을 보내지 않았습니다."},
    {"^No image provided", "보낼 캡처 이미지가 없습니다."},
    {"^Request timeout must be an integer", "AI 요청 대기 시간 설정(api의 timeout_seconds)은 1~180초의 정수여야 합니다."},
    // A value under 1 or not a whole number; a larger one is capped, not refused.
    {"^Invalid API timeout",
     "config.yaml의 AI 요청 대기 시간 설정(api의 timeout_seconds)이 올바르지 않습니다. 1 이상의 정수(초)로 고치세요."},
    {"^Verification candidate is missing", "저장 검증에 보낼 1차 결과가 없습니다."},
    {"^Error extracting text", "AI 요청을 처리하지 못했습니다."},
    {"^AI worker timed out after (\\d+)s",
     "AI 처리가 %1초 안에 끝나지 않았습니다. 서버 처리 여부는 작업 기록에서 확인하세요."},
    {"^AI worker did not produce a valid response", "AI 처리 프로세스가 올바른 결과를 돌려주지 않았습니다."},
};

// Prefixes in front of the detail: the wire's, and the worker launcher's and
// the worker's own. A launcher prefix names the line shown when its detail is
// neither Korean nor a known text.
struct Prefix {
    const char* text;
    const char* korean; // null: the wire's prefix, which says nothing by itself
};

const Prefix kPrefixes[] = {
    {"API Error:", nullptr},
    {"Error:", nullptr},
    {"Error extracting text:", "AI 요청을 처리하지 못했습니다."},
    {"AI worker failed:", "AI 처리 프로세스를 실행하지 못했습니다."},
    {"AI worker exception:", "AI 요청을 준비하지 못했습니다."},
};

} // namespace

QString user_failure_text(const QString& error)
{
    QString text = error.trimmed();
    if (text.isEmpty())
        return {};
    // The request id the AI client or a caller appended stays as it was.
    static const QRegularExpression requestSuffix(QStringLiteral("\\s*\\(요청 [^()]*\\)$"));
    QString suffix;
    const QRegularExpressionMatch tail = requestSuffix.match(text);
    if (tail.hasMatch()) {
        suffix = QStringLiteral(" ") + tail.captured(0).trimmed();
        text.chop(tail.capturedLength(0));
    }
    QString fallback = QStringLiteral("AI 처리에 실패했습니다.");
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const Prefix& prefix : kPrefixes) {
            if (!text.startsWith(QLatin1String(prefix.text)))
                continue;
            text = text.mid(int(qstrlen(prefix.text))).trimmed();
            if (prefix.korean)
                fallback = QString::fromUtf8(prefix.korean);
            stripped = true;
            break;
        }
    }
    if (hasHangul(text))
        return text + suffix;
    for (const KnownText& known : kKnown) {
        const QRegularExpression pattern(QString::fromLatin1(known.pattern));
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch())
            continue;
        QString korean = QString::fromUtf8(known.korean);
        if (pattern.captureCount() > 0)
            korean = korean.arg(match.captured(1));
        return korean + suffix;
    }
    return fallback + suffix;
}

QString user_failure_text(const WorkerAnswer& answer, const QString& fallback)
{
    const QString text = user_failure_text(answer.error());
    return text.isEmpty() ? fallback : text;
}

} // namespace qo::ai
