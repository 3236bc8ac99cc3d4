#pragma once
// The one failure of reading a record from a model's call arguments (or from a
// stored JSON form): every field or rule that did not hold, with where it was.

#include "base/errors.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace qo::records {

struct ValidationIssue {
    QString location; // dotted path of the field ("panel_coverages.0.analyte"), empty for the record itself
    QString message;
};

class RecordValidationError : public InvalidValueError {
public:
    RecordValidationError(const QString& record, const QList<ValidationIssue>& issues);
    const char* typeName() const override { return "RecordValidationError"; }

    const QString& record() const { return m_record; }
    const QList<ValidationIssue>& issues() const { return m_issues; }
    // The bare rule messages, in order.
    QStringList messages() const;

private:
    QString m_record;
    QList<ValidationIssue> m_issues;
};

} // namespace qo::records
