#pragma once
// The hub's storage commit: changes several storage settings of config.yaml
// together and restores the file byte for byte when any of them fails.
// This covers the storage switches (the tray menu's patient-save switches
// and the main window's targets); choosing the storage folder itself is not
// accepted here yet.

#include "utils/json.h"

#include <QString>

namespace qo::hub {

// Throws InvalidValueError with the Korean message shown to the user
// ("지원하지 않는 설정입니다.", "설정 값이 올바르지 않습니다.",
// "저장을 켜기 전에 저장 폴더를 선택하세요.") or the settings writer's
// failure; the file is then unchanged.
void save_storage(const QString& path, const Json& changes);

} // namespace qo::hub
