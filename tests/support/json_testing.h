#pragma once
// Lets QCOMPARE show JSON trees and Qt Test tables carry them.

#include "utils/json.h"

#include <QMetaType>
#include <QtTest>

Q_DECLARE_METATYPE(qo::Json)

namespace nlohmann {
inline char* toString(const ordered_json& value)
{
    return qstrdup(value.dump().c_str());
}
} // namespace nlohmann
