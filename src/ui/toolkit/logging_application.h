#pragma once
// The application object of a window process whose event loop outlives a
// callback that throws: the failure is logged under the process's own words
// and the window goes on.

#include <QApplication>
#include <QString>

namespace qo::ui {

class LoggingApplication : public QApplication {
public:
    // `failure` heads the log line, e.g. "Main UI callback failed".
    LoggingApplication(int& argc, char** argv, QString failure);
    bool notify(QObject* receiver, QEvent* event) override;

private:
    QString m_failure;
};

} // namespace qo::ui
