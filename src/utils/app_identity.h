#pragma once
// The product's version, descriptions, window titles and icon path; the names
// themselves are in base/identity.h.

#include "base/identity.h"

#include <QString>

namespace qo::identity {

// The application version: an installed tree's share/quillorbit/VERSION
// beside the executable when it holds a release version, else the build's
// project version.
QString appVersion();

// "Quillorbit - AI 화면 캡처 도구"
QString productDescription();

// The section trimmed; empty gives the product name alone.
QString window_title(const QString& section = {});

// ICON_ICO inside the base directory.
QString icon_path();

} // namespace qo::identity
