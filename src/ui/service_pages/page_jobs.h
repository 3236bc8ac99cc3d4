#pragma once
// The pages' background work: one job per key at a time, each on its own
// thread "QuillorbitHub-<key>"; a job whose key is busy is not started. The
// work runs off the window thread and never touches a widget; its outcome is
// handed back on the window thread.

#include "utils/json.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>

namespace qo::ui::service_pages {

struct JobOutcome {
    bool ok = false;
    Json value;    // what the work returned
    QString error; // the failure's Korean text when !ok
};

class PageJobs {
public:
    using Work = std::function<Json()>; // throws on failure (qo::Error carries the text)
    using Done = std::function<void(const JobOutcome&)>;
    virtual ~PageJobs() = default;
    // False (and nothing runs) while a job of that key runs.
    virtual bool start(const QString& key, Work work, Done done) = 0;
    virtual bool running(const QString& key) const = 0;
};

// A thread per job; outcomes are delivered through the event loop of the
// thread the runner lives on. Outcomes arriving after the runner is gone are
// dropped.
class ThreadJobs : public QObject, public PageJobs {
    Q_OBJECT
public:
    explicit ThreadJobs(QObject* parent = nullptr);
    bool start(const QString& key, Work work, Done done) override;
    bool running(const QString& key) const override;

private:
    QSet<QString> m_running;
};

// The text of a failure for the page.
QString failure_text(const std::exception_ptr& failure);

} // namespace qo::ui::service_pages
