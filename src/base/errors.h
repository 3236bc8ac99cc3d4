#pragma once
// Failures shared by every area. what() is the message shown to the user
// (Korean where a person sees it); callers show it unchanged.

#include <QString>
#include <stdexcept>
#include <string>

namespace qo {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    explicit Error(const QString& message) : std::runtime_error(message.toStdString()) {}
    explicit Error(const char* message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
    // The exception's type name for logs that must not carry the message.
    virtual const char* typeName() const { return "Error"; }
};

#define QO_DECLARE_ERROR(Name, Base)                                   \
    class Name : public Base {                                         \
    public:                                                            \
        using Base::Base;                                              \
        const char* typeName() const override { return #Name; }       \
    }

QO_DECLARE_ERROR(InvalidValueError, Error);
QO_DECLARE_ERROR(MissingKeyError, Error);
QO_DECLARE_ERROR(WrongTypeError, Error);
QO_DECLARE_ERROR(PermissionDeniedError, Error);
QO_DECLARE_ERROR(TimeoutError, Error);

class OsError : public Error {
public:
    OsError(const QString& message, int errnoValue = 0) : Error(message), m_errno(errnoValue) {}
    int errnoValue() const { return m_errno; }
    const char* typeName() const override { return "OsError"; }

private:
    int m_errno;
};

} // namespace qo
