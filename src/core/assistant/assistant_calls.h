#pragma once
// One line per AI attempt of the prompt assistant, for the window that waits:
// an AttemptEvent is made when an attempt is sent and finished (same id) when
// it ends; a CallLog keeps the latest event of each attempt in order.

#include "utils/json.h"

#include <QList>
#include <QMap>
#include <QString>
#include <optional>

namespace qo::assistant {

inline constexpr int GIST_CHARS = 48;

struct AttemptEvent {
    qint64 id = 0;
    QString stage;
    int number = 1;
    int total = 1;
    std::optional<QString> route;
    std::optional<int> limit;
    double sent_at = 0;               // seconds since the epoch
    std::optional<double> seconds;    // none while waiting
    std::optional<QString> error_code;
    std::optional<QString> received;  // gist of a usable answer
    // The relay answered 200 with a reply that could not be read (a body
    // cut off or garbled): the request was processed, its answer is lost.
    bool unreadable_reply = false;

    // A new event with the next process-wide id and the current time.
    static AttemptEvent sent(const QString& stage, int number, int total, const std::optional<QString>& route,
                             const std::optional<int>& limit);
    AttemptEvent finished(double seconds, const std::optional<QString>& errorCode,
                          const std::optional<QString>& received) const;
};

// White space collapsed, cut to GIST_CHARS with "…".
QString clip(const QString& text);
// A short Korean description of a usable answer.
QString answer_gist(const QString& text);
// Why the attempt failed, in Korean.
QString failure_reason(const AttemptEvent& event);
// "시도 n/t · HH:mm:ss 보냄 → ..." (with the stage name in front when given).
QString describe(const AttemptEvent& event, std::optional<double> now = std::nullopt, const QString& stageName = {});

class CallLog {
public:
    void add(const AttemptEvent& event);
    int size() const { return int(m_order.size()); }
    QList<AttemptEvent> events() const;
    QStringList lines(std::optional<double> now = std::nullopt, const QMap<QString, QString>& stageNames = {},
                      int last = 0) const;

private:
    QList<qint64> m_order;
    QMap<qint64, AttemptEvent> m_events;
};

} // namespace qo::assistant
