#pragma once
// Full Unicode case folding, so that names the user types compare the same
// way on every PC ("Straße" equals "STRASSE"). Qt's QString::toCaseFolded
// only does the one-to-one (simple) folding.

#include <QString>

namespace qo {

QString casefold(const QString& text);

} // namespace qo
