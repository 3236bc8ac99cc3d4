#pragma once
// Reading record fields out of a JSON object with the record models' typing:
// a wrong type, a missing required field or an unknown choice is collected as
// an issue instead of being coerced, so that one pass reports everything.
// Private to the records area.

#include "core/records/record_enums.h"
#include "core/records/record_validation.h"
#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qo::records::detail {

// A given value as the rule messages quote it: in single quotes (double quotes
// when it holds a single quote and no double one), escaped. Very long values are cut so that a hostile argument cannot blow up every log line.
QString quotedValue(const QString& value);

class Issues {
public:
    void add(const QString& location, const QString& message) { m_list.append({location, message}); }
    bool empty() const { return m_list.isEmpty(); }
    const QList<ValidationIssue>& list() const { return m_list; }
    [[noreturn]] void raise(const QString& record) const { throw RecordValidationError(record, m_list); }

private:
    QList<ValidationIssue> m_list;
};

class FieldReader {
public:
    FieldReader(const Json& object, QString location, Issues& issues);

    std::optional<QString> requiredString(const char* key);
    QString stringOr(const char* key, const QString& fallback);
    std::optional<QString> optionalString(const char* key);
    bool boolOr(const char* key, bool fallback);
    std::optional<qint64> requiredInt(const char* key);
    QStringList stringList(const char* key, int minItems = 0);
    QList<qint64> intList(const char* key);

    template <typename E>
    std::optional<E> requiredEnum(const char* key)
    {
        const Json* v = field(key);
        if (!v) {
            missing(key);
            return std::nullopt;
        }
        return enumValue<E>(*v, at(key));
    }
    template <typename E>
    E enumOr(const char* key, E fallback)
    {
        const Json* v = field(key);
        if (!v)
            return fallback;
        return enumValue<E>(*v, at(key)).value_or(fallback);
    }
    template <typename E>
    std::optional<E> optionalEnum(const char* key)
    {
        const Json* v = field(key);
        if (!v || v->is_null())
            return std::nullopt;
        return enumValue<E>(*v, at(key));
    }
    template <typename E>
    QList<E> enumList(const char* key)
    {
        QList<E> out;
        const Json* v = listField(key);
        if (!v)
            return out;
        for (size_t i = 0; i < v->size(); ++i)
            if (auto e = enumValue<E>((*v)[i], at(key, i)))
                out.append(*e);
        return out;
    }

    // A list of nested records; `read` is given each element with its location.
    template <typename T>
    QList<T> recordList(const char* key, const std::function<std::optional<T>(const Json&, const QString&)>& read)
    {
        QList<T> out;
        const Json* v = listField(key);
        if (!v)
            return out;
        for (size_t i = 0; i < v->size(); ++i)
            if (auto r = read((*v)[i], at(key, i)))
                out.append(std::move(*r));
        return out;
    }

    // Location of a field (or of one element of a list field).
    QString at(const char* key) const;
    QString at(const char* key, size_t index) const;
    Issues& issues() { return m_issues; }

private:
    const Json* field(const char* key) const;
    const Json* listField(const char* key);
    void missing(const char* key);
    void wrongType(const QString& location, const char* expected);
    bool stringValue(const Json& v, const QString& location, QString& out);

    template <typename E>
    std::optional<E> enumValue(const Json& v, const QString& location)
    {
        if (v.is_string()) {
            if (auto e = enumFromName<E>(QString::fromStdString(v.get_ref<const std::string&>())))
                return e;
        }
        QStringList quoted;
        for (const QString& n : EnumInfo<E>::names())
            quoted.append(QLatin1Char('\'') + n + QLatin1Char('\''));
        QString choices = quoted.size() > 1 ? quoted.mid(0, quoted.size() - 1).join(QStringLiteral(", "))
                                                  + QStringLiteral(" or ") + quoted.last()
                                            : quoted.value(0);
        m_issues.add(location, QStringLiteral("Input should be ") + choices);
        return std::nullopt;
    }

    const Json* m_object = nullptr;
    QString m_location;
    Issues& m_issues;
};

// Checks that a nested value is an object; adds the issue otherwise.
bool expectObject(const Json& value, const QString& location, const char* record, Issues& issues);

} // namespace qo::records::detail
