#pragma once
// The tray menu as plain data: every entry with its label, its kind, what a
// click runs and the tray states that decide, at each redraw, whether it is
// shown and checked. The menu is built once; a redraw only asks the host
// again. The view (ui/tray) turns it into a QMenu, and tests read it without
// a window.

#include "utils/model_catalog.h"

#include <QList>
#include <QString>
#include <optional>

namespace qo::tray {

enum class ItemKind { Action, Check, Radio, Submenu, Separator };

// What the menu's entries run.
enum class MenuCommand {
    OpenMain,            // "Quillorbit 열기" (default item)
    OpenHistory,         // "작업 기록"
    OpenReviewDashboard, // "환자별 저장 검토"
    OpenUpdates,         // "업데이트"
    ApplyUpdate,         // "재시작하여 적용", shown only while an update is ready
    AddScreen,           // "화면 추가"
    SendMulti,           // "다중 캡처 전송"
    FinishDocument,      // "문서 작성 완료"
    RemoveLastCapture,   // "마지막 캡처 제거"
    ClearBuffer,         // "버퍼 전부 비우기"
    CancelDocument,      // "현재 문서 작업 취소"
    RetryFailed,         // "실패한 다중 캡처 재전송"
    Quit,                // "종료"
    // Quick settings.
    SelectModel, // an "AI 모델" entry: TrayMenuHost::select_model
    ToggleSaveSpecimen,
    ToggleDocumentSave,
    ToggleRemoteSync,
    ToggleSound,
    StorageSetup,
};

// What the entries' visibility and check marks read.
enum class TrayState {
    UpdateReady,    // a downloaded, verified release waits
    MultiActive,    // multi-capture is collecting
    BufferNotEmpty, // ... and holds at least one image
    DocumentActive, // a document session is open
    FailedJobs,     // a work job is failed, unknown or needs input
    // The quick-settings switches.
    SaveSpecimen,
    DocumentSave,
    RemoteSync,
    Sound,
};

// What the menu runs and when its entries show: the tray implements it.
// Called on the main thread.
class TrayMenuHost {
public:
    virtual ~TrayMenuHost() = default;
    // Whether the tray runs the command; asked once, as the menu is built.
    // An entry whose command is not offered is inert, and the update entry,
    // the sound switch and the storage set-up are then left out.
    virtual bool offers(MenuCommand command) const = 0;
    // Runs an offered command other than SelectModel.
    virtual void run(MenuCommand command) = 0;
    // Runs SelectModel for the chosen entry.
    virtual void select_model(const QString& modelId) = 0;
    // A state now, asked at every redraw: false for a state the tray does not track.
    virtual bool state(TrayState state) const = 0;
    // The chosen model, whose entry is checked; empty: none.
    virtual QString current_model() const = 0;
};

// When an entry shows.
enum class Shown {
    Always,
    UpdateReady,   // a release waits
    Multi,         // multi-capture is collecting
    Document,      // a document session is open
    AddingScreens, // either of the two
    BufferHeld,    // multi-capture is collecting and holds an image
    FailedJobs,
};

struct MenuItem {
    QString key;              // stable name, e.g. "quick_settings/model/gemini-3.7-flash"
    QString label;
    ItemKind kind = ItemKind::Action;
    bool isDefault = false;   // what activating the icon itself runs
    bool enabled = true;
    Shown shown = Shown::Always;
    std::optional<TrayState> checkedBy;  // Check items: the switch they show
    std::optional<MenuCommand> command;  // none: nothing happens
    QString model;                       // model entries: the model's id
    QList<MenuItem> children;            // Submenu items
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

// The whole menu tree in display order, with the commands the host offers.
QList<MenuItem> build_menu(const TrayMenuHost& host, const QList<models::UserModel>& models = models::user_models());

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

// Asks the host for every state. A separator shows only between two shown
// entries, so hidden groups leave no doubled or dangling lines. A state
// that fails is logged and read as false.
QList<EntryState> evaluate_menu(const QList<MenuItem>& menu, const TrayMenuHost& host);

// The entry with the key, searched through submenus; nullptr when absent.
const MenuItem* find_item(const QList<MenuItem>& menu, const QString& key);
const EntryState* find_entry(const QList<EntryState>& state, const QString& key);

// Runs an entry as a click would: only when it exists, is shown and enabled,
// and has a command. True when the command ran.
bool activate(const QList<MenuItem>& menu, TrayMenuHost& host, const QString& key);

// The labels of the shown entries of one level, separators as "-".
QStringList visible_labels(const QList<EntryState>& level);

// The icon's tooltip: the multi-capture batch first, then a ready update,
// else the product description.
QString tray_title(bool multiActive, int batchSize, const QString& readyUpdateVersion = {});

} // namespace qo::tray
