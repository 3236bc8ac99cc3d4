#pragma once
// Product names and stable system identifiers. Every window title,
// notification, log and registration takes them from here; the functions
// built on them are in utils/app_identity.h.

namespace qo::identity {

inline constexpr const char* PRODUCT_NAME = "Quillorbit";
inline constexpr const char* PRODUCT_TAGLINE = "AI 화면 캡처 도구";
inline constexpr const char* WINDOW_TITLE_SEPARATOR = " - ";
inline constexpr const char* APP_USER_MODEL_ID = "Quillorbit.ScreenCapture";
// The reverse-DNS id of the Linux desktop integration: the installed desktop
// entry (<id>.desktop), its AppStream metainfo and its icons carry it, and
// notifications name that desktop entry. The install rules use the same id
// (QUILLORBIT_APP_ID in packaging/linux/CMakeLists.txt).
inline constexpr const char* APP_ID = "app.quillorbit.Quillorbit";
inline constexpr const char* COPY_PROTOCOL_SCHEME = "quillorbit";
inline constexpr const char* COPY_PROTOCOL_URL = "quillorbit://copy";
inline constexpr const char* LOG_FILENAME = "quillorbit.log";
inline constexpr const char* PID_FILENAME = "quillorbit.pid";
inline constexpr const char* ICON_ICO = "assets/icon.ico";
inline constexpr const char* ICON_PNG = "assets/icon.png";
// The installed program: the executable in <prefix>/bin and the libraries it
// loads (from QUILLORBIT_PRIVATE_LIBRARY_DIR of the prefix, build_config.h),
// one for every start but the AI worker's, one for the worker's requests.
inline constexpr const char* EXECUTABLE_NAME = "quillorbit";
inline constexpr const char* DESKTOP_LIBRARY_NAME = "libquillorbit_desktop.so";
inline constexpr const char* WORKER_LIBRARY_NAME = "libquillorbit_worker.so";

} // namespace qo::identity
