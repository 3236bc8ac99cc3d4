/*
 * Wraps event delivery in a try block, so an exception from a handler is logged and the event loop
 * keeps running.
 */
#include "ui/toolkit/logging_application.h"

#include "utils/logging.h"

namespace qo::ui {

LoggingApplication::LoggingApplication(int& argc, char** argv, QString failure)
    : QApplication(argc, argv), m_failure(std::move(failure))
{
}

bool LoggingApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        QO_LOG_EXCEPTION(m_failure, log::describe_exception(error));
    } catch (...) {
        QO_LOG_ERROR(m_failure);
    }
    // A delivery that threw counts as not handled.
    return false;
}

} // namespace qo::ui
