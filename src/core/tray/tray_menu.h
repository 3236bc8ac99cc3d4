#pragma once
// The tray menu as plain data: every entry with its label, its kind and the
// conditions that decide, at each redraw, whether it is shown and checked.
// The menu is built once; a redraw only evaluates the conditions again. The
// view (ui/tray) turns it into a QMenu, and tests read it without a window.

#include "utils/model_catalog.h"

#include <QList>
#include <QString>
#include <functional>

namespace qo::tray {

enum class ItemKind { Action, Check, Radio, Submenu, Separator };

using Condition = std::function<bool()>;
using Callback = std::function<void()>;

struct MenuItem {
    QString key;              // stable name, e.g. "quick_settings/model/gemini-3.7-flash"
    QString label;
    ItemKind kind = ItemKind::Action;
    bool isDefault = false;   // what activating the icon itself runs
    bool enabled = true;
    Condition visible;        // unset: always shown
    Condition checked;        // Check and Radio items
    Callback action;          // unset: nothing happens
    QList<MenuItem> children; // Submenu items
};

// What the menu runs and when its entries show, supplied by the tray.
// Callbacks run on the main thread; unset callbacks leave their entry inert,
// unset conditions read as false.
struct MenuTable {
    Callback open_main;             // "Quillorbit 열기" (default item)
    Callback open_history;          // "작업 기록"
    Callback open_review_dashboard; // "환자별 저장 검토"
    Callback open_updates;          // "업데이트"
    Callback apply_update;          // "재시작하여 적용", shown only while update_ready
    Condition update_ready;         // a downloaded, verified release waits
    Callback add_screen;            // "화면 추가"
    Callback send_multi;            // "다중 캡처 전송"
    Callback finish_document;       // "문서 작성 완료"
    Callback remove_last_capture;   // "마지막 캡처 제거"
    Callback clear_buffer;          // "버퍼 전부 비우기"
    Callback cancel_document;       // "현재 문서 작업 취소"
    Callback retry_failed;          // "실패한 다중 캡처 재전송"
    Callback quit;                  // "종료"

    Condition multi_active;         // multi-capture is collecting
    Condition buffer_not_empty;     // ... and holds at least one image
    Condition document_active;      // a document session is open
    Condition failed_jobs;          // a work job is failed, unknown or needs input

    // Quick settings.
    std::function<QString()> current_model;
    std::function<void(const QString& modelId)> select_model;
    Condition save_specimen_checked;
    Callback toggle_save_specimen;
    Condition document_save_checked;
    Callback toggle_document_save;
    Condition remote_sync_checked;
    Callback toggle_remote_sync;
    // The last two entries appear only when both halves are given.
    Condition sound_checked;
    Callback toggle_sound;
    Callback storage_setup;
};

// Menu keys the tray and its tests refer to.
namespace keys {
inline constexpr char OPEN[] = "open";
inline constexpr char HISTORY[] = "history";
inline constexpr char REVIEW[] = "review";
inline constexpr char UPDATES[] = "updates";
inline constexpr char APPLY_UPDATE[] = "apply_update";
inline constexpr char QUICK_SETTINGS[] = "quick_settings";
inline constexpr char MODEL_MENU[] = "quick_settings/model";
inline constexpr char MODEL_PREFIX[] = "quick_settings/model/";
inline constexpr char SAVE_SPECIMEN[] = "quick_settings/save_specimen";
inline constexpr char DOCUMENT_SAVE[] = "quick_settings/document_save";
inline constexpr char REMOTE_SYNC[] = "quick_settings/remote_sync";
inline constexpr char SOUND[] = "quick_settings/sound";
inline constexpr char STORAGE_SETUP[] = "quick_settings/storage_setup";
inline constexpr char ADD_SCREEN[] = "add_screen";
inline constexpr char SEND_MULTI[] = "send_multi";
inline constexpr char FINISH_DOCUMENT[] = "finish_document";
inline constexpr char REMOVE_LAST[] = "remove_last";
inline constexpr char CLEAR_BUFFER[] = "clear_buffer";
inline constexpr char CANCEL_DOCUMENT[] = "cancel_document";
inline constexpr char RETRY_FAILED[] = "retry_failed";
inline constexpr char QUIT[] = "quit";
} // namespace keys

// Suffix of a model that is listed but cannot be chosen yet.
inline constexpr char MODEL_NOT_READY_SUFFIX[] = " · 연결 준비 중";

// The whole menu tree in display order.
QList<MenuItem> build_menu(const MenuTable& table, const QList<models::UserModel>& models = models::user_models());

// One entry as the tray would draw it now.
struct EntryState {
    QString key;
    QString label;
    ItemKind kind = ItemKind::Action;
    bool visible = true;
    bool checked = false;
    bool enabled = true;
    bool isDefault = false;
    QList<EntryState> children;
};

// Evaluates every condition. A separator shows only between two shown
// entries, so hidden groups leave no doubled or dangling lines. A condition
// that fails is logged and read as false.
QList<EntryState> evaluate_menu(const QList<MenuItem>& menu);

// The entry with the key, searched through submenus; nullptr when absent.
const MenuItem* find_item(const QList<MenuItem>& menu, const QString& key);
const EntryState* find_entry(const QList<EntryState>& state, const QString& key);

// Runs an entry as a click would: only when it exists, is shown and enabled,
// and has an action. True when the action ran.
bool activate(const QList<MenuItem>& menu, const QString& key);

// The labels of the shown entries of one level, separators as "-".
QStringList visible_labels(const QList<EntryState>& level);

// The icon's tooltip: the multi-capture batch first, then a ready update,
// else the product description.
QString tray_title(bool multiActive, int batchSize, const QString& readyUpdateVersion = {});

} // namespace qo::tray
