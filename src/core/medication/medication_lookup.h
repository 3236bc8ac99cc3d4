#pragma once
// Search strings for one typed medication name: from the name as typed
// (minus brackets) down to a bare keyword or the bracketed ingredient. These
// only rewrite text; they never pick a product or an ingredient, and what
// they return are search terms, not evidence.

#include <QString>
#include <QStringList>

namespace qo::medication {

// Every whitespace run (any Unicode white space) as one space, trimmed.
QString collapse_whitespace(const QString& text);

// The text with every bracketed run removed: an opening "(", "（" or "[",
// anything but a closing bracket, then one ")", "）" or "]". Runs do not nest.
QString _strip_parenthetical_content(const QString& text);

// The ordered, distinct, non-empty search strings of a name; empty for an
// empty or blank name.
QStringList build_search_candidates(const QString& name);

// The bare keyword of a name (the third search string).
QString extract_drug_keyword(const QString& name);

// "- <name>: <candidate> | <candidate> ..." per non-blank name, joined by "\n".
QString format_search_candidate_context(const QStringList& names);

} // namespace qo::medication
