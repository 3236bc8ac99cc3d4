#pragma once
// Row contracts of the three long respiratory PCR result tables, and the
// checks that tell whether a capture saw such a table from its first row to
// its last. They judge capture completeness only, never a clinical result.

#include "utils/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qo::records {

struct PanelSection {
    QString label;
    QStringList rows;
};

struct PanelContract {
    QString key; // the panel type value
    QString display_name;
    QList<PanelSection> sections;
    QStringList required_metadata;

    QStringList rows() const;
    QString first_anchor() const;
    QString last_anchor() const;
};

struct CoverageResult {
    QString panel_key;
    bool complete = false;
    QStringList missing_metadata;
    QStringList missing_sections;
    QStringList missing_rows;
    QStringList unexpected_rows;
    QStringList duplicate_rows;
    bool order_valid = false;
    Json toJson() const;
};

// The contracts in their fixed order; nullptr for an unknown panel key.
const QList<PanelContract>& panel_contracts();
const PanelContract* find_panel_contract(const QString& key);
// The Auto item key that owns a panel ("8" or "9"), empty for an unknown panel.
QString panel_owner(const QString& panelKey);

// Case-folded, with every run of characters other than a-z and 0-9 removed.
QString normalize_panel_label(const QString& label);
// The normalised label, with transcription aliases mapped onto the contract label's key.
QString canonical_panel_key(const QString& label);

// Every row, section and metadata name compared; rows must be in contract order.
CoverageResult evaluate_panel_coverage(const QString& panelKey, const QStringList& observedRows,
                                       const QStringList& observedSections, const QStringList& observedMetadata);

// Only the first and last rows and the required metadata are judged.
CoverageResult evaluate_panel_boundaries(const QString& panelKey, const QStringList& observedRows,
                                         const QStringList& observedMetadata);

// The capture-boundary instructions for the panels owned by the checked Auto
// items (all panels without checked keys); empty when no panel remains.
QString pcr_capture_policy(const std::optional<QStringList>& checked = std::nullopt);

} // namespace qo::records
