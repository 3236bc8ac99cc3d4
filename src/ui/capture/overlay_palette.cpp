#include "ui/capture/overlay_palette.h"

#include <QHash>

namespace qo::capture {

namespace {

// Values of the legacy window palette: the danger red for multi-capture, the
// accent plum for the default, and the accents of the document categories.
constexpr const char* MULTI = "#C2415A";
constexpr const char* ACCENT = "#6C4A63";
constexpr const char* REFERRAL = "#74465F";
constexpr const char* CHART = "#496976";
constexpr const char* OPINION = "#805F35";
constexpr const char* CERTIFICATE = "#41695E";
constexpr const char* CARE = "#5D587D";

const QHash<QString, QString>& colorsByKey()
{
    static const QHash<QString, QString> colors{
        {QStringLiteral("multi"), MULTI},
        {QStringLiteral("default"), ACCENT},
        {QStringLiteral("document_referral_upper"), REFERRAL},
        {QStringLiteral("document_referral_lower"), REFERRAL},
        {QStringLiteral("document_admission_history"), CHART},
        {QStringLiteral("document_discharge"), CHART},
        {QStringLiteral("document_opinion"), OPINION},
        {QStringLiteral("document_noncovered_medication_opinion"), OPINION},
        {QStringLiteral("document_certificate_inpatient"), CERTIFICATE},
        {QStringLiteral("document_certificate_outpatient"), CERTIFICATE},
        {QStringLiteral("document_antibiotic"), CARE},
    };
    return colors;
}

} // namespace

QColor selection_color(const QString& modeKey)
{
    return QColor(colorsByKey().value(modeKey, QString::fromLatin1(ACCENT)));
}

} // namespace qo::capture
