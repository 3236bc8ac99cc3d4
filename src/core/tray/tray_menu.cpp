/*
 * Builds the tray menu as a tree of items, works out how each entry looks at a given moment, and
 * runs the entry a key names. Which commands are available is settled while the tree is built;
 * visibility and check marks are asked of the host again at each evaluation and each click.
 * Evaluation copies the tree into a parallel tree of entry states and then settles the separators
 * level by level. A click walks the item tree itself, so it does not depend on the last evaluated
 * states.
 */
#include "core/tray/tray_menu.h"

#include "utils/app_identity.h"
#include "utils/logging.h"

#include <QStringList>

namespace qo::tray {

namespace {

// One redraw's reading: a state that throws is logged and read as false.
template <typename Read>
bool evaluate(const QString& key, const char* what, Read read)
{
    // Wraps a single host question, so one failing state costs only its own entry its visibility
    // or check mark and the rest of the menu is still evaluated.
    try {
        return read();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Tray menu condition failed (%1, %2): ").arg(key, QLatin1String(what)) +
                       log::describe_exception(error));
    } catch (...) {
        QO_LOG_WARNING(QStringLiteral("Tray menu condition failed (%1, %2)").arg(key, QLatin1String(what)));
    }
    // Reached only after a caught exception. False hides the entry or leaves it unchecked, and
    // activate then refuses an entry whose visibility could not be read.
    return false;
}

// The states an entry's visibility follows.
bool shownNow(Shown shown, const TrayMenuHost& host)
{
    // The switch has no default and names each Shown value; a value outside the enumeration falls
    // through to the final return and is shown.
    switch (shown) {
    case Shown::Always:
        return true;
    case Shown::UpdateReady:
        return host.state(TrayState::UpdateReady);
    case Shown::Multi:
        return host.state(TrayState::MultiActive);
    case Shown::Document:
        return host.state(TrayState::DocumentActive);
    case Shown::AddingScreens:
        return host.state(TrayState::MultiActive) || host.state(TrayState::DocumentActive);
    case Shown::BufferHeld:
        // The buffer is asked about only while multi-capture is active, because && stops at the
        // first false.
        return host.state(TrayState::MultiActive) && host.state(TrayState::BufferNotEmpty);
    case Shown::FailedJobs:
        return host.state(TrayState::FailedJobs);
    }
    return true;
}

// An entry marked Always is answered without asking the host, so a failing state cannot hide it.
bool isShown(const MenuItem& item, const TrayMenuHost& host)
{
    if (item.shown == Shown::Always)
        return true;
    return evaluate(item.key, "visible", [&] { return shownNow(item.shown, host); });
}

bool isChecked(const MenuItem& item, const TrayMenuHost& host)
{
    // A Check item without a switch to read falls through to false, as actions, submenus and
    // separators do.
    if (item.kind == ItemKind::Check && item.checkedBy)
        return evaluate(item.key, "checked", [&] { return host.state(*item.checkedBy); });
    // Each radio entry compares its own id with the host's current model, so the mark follows the
    // setting and no selection is kept in the menu. An empty current model matches no entry with a
    // non-empty id.
    if (item.kind == ItemKind::Radio)
        return evaluate(item.key, "checked", [&] { return host.current_model() == item.model; });
    return false;
}

// An entry runs only what the host offers.
std::optional<MenuCommand> offered(const TrayMenuHost& host, MenuCommand command)
{
    if (host.offers(command))
        return command;
    return std::nullopt;
}

// An unoffered command leaves the entry in the menu with no command, and activate then returns
// false for it. Entries that should disappear instead are guarded by the caller with host.offers.
MenuItem action(const TrayMenuHost& host, const char* key, const QString& label, MenuCommand command,
                Shown shown = Shown::Always)
{
    MenuItem item;
    item.key = QString::fromLatin1(key);
    item.label = label;
    item.command = offered(host, command);
    item.shown = shown;
    return item;
}

MenuItem check(const TrayMenuHost& host, const char* key, const QString& label, TrayState checkedBy,
               MenuCommand command)
{
    MenuItem item;
    item.key = QString::fromLatin1(key);
    item.label = label;
    item.kind = ItemKind::Check;
    item.checkedBy = checkedBy;
    item.command = offered(host, command);
    return item;
}

// The index only keeps separator keys distinct, for example "separator/2"; it does not set the
// position.
MenuItem separator(int index)
{
    MenuItem item;
    item.key = QStringLiteral("separator/") + QString::number(index);
    item.kind = ItemKind::Separator;
    return item;
}

// Lists the models in the order given. A selectable model becomes a Radio item that carries its id
// for select_model, under a key made of the model prefix and that id.
MenuItem modelMenu(const TrayMenuHost& host, const QList<models::UserModel>& models)
{
    MenuItem menu;
    menu.key = QString::fromLatin1(keys::MODEL_MENU);
    menu.label = QStringLiteral("AI 모델");
    menu.kind = ItemKind::Submenu;
    for (const models::UserModel& model : models) {
        MenuItem item;
        item.key = QString::fromLatin1(keys::MODEL_PREFIX) + model.id;
        if (!model.enabled) {
            // Listed so people see it is coming, but never selectable.
            item.label = model.label + QString::fromUtf8(MODEL_NOT_READY_SUFFIX);
            // The item also keeps the default Action kind and has no command, so it never gets a
            // check mark even if the settings name this model.
            item.enabled = false;
        } else {
            item.label = model.label;
            item.kind = ItemKind::Radio;
            item.model = model.id;
            item.command = offered(host, MenuCommand::SelectModel);
        }
        menu.children.append(item);
    }
    return menu;
}

// Appends one state per item to out and recurses into submenus, each with its own child list. Pass
// out empty: the separator pass below runs over the whole list, not just the entries added here.
void evaluateLevel(const QList<MenuItem>& items, const TrayMenuHost& host, QList<EntryState>& out)
{
    for (const MenuItem& item : items) {
        EntryState state;
        state.key = item.key;
        state.label = item.label;
        state.kind = item.kind;
        state.enabled = item.enabled;
        state.isDefault = item.isDefault;
        state.visible = isShown(item, host);
        state.checked = isChecked(item, host);
        if (item.kind == ItemKind::Submenu)
            evaluateLevel(item.children, host, state.children);
        out.append(state);
    }
    // Separators: only between two shown entries, never two in a row.
    bool shownBefore = false;
    // Points at the one separator waiting for a shown entry after it. The pointer stays good
    // because nothing is appended to out during this pass.
    EntryState* pending = nullptr;
    for (EntryState& state : out) {
        if (state.kind == ItemKind::Separator) {
            state.visible = false;
            // A separator before the first shown entry, or after one that is already waiting,
            // stays hidden. With no capture, document or failed job active, the second separator
            // waits, the third is skipped, and Quit then reveals the second: one line instead of
            // two.
            if (shownBefore && !pending)
                pending = &state;
            continue;
        }
        if (!state.visible)
            continue;
        // A shown entry follows, so the waiting separator now has one on both sides. One still
        // waiting when the loop ends stays hidden.
        if (pending) {
            pending->visible = true;
            pending = nullptr;
        }
        shownBefore = true;
    }
}

} // namespace

// Visibility is not decided here, only recorded in each item's Shown value. If the host's offers
// change later, the menu has to be built again to reflect them.
QList<MenuItem> build_menu(const TrayMenuHost& host, const QList<models::UserModel>& models)
{
    MenuItem open = action(host, keys::OPEN, QStringLiteral("Quillorbit 열기"), MenuCommand::OpenMain);
    open.isDefault = true;

    MenuItem quick;
    quick.key = QString::fromLatin1(keys::QUICK_SETTINGS);
    quick.label = QStringLiteral("빠른 설정");
    quick.kind = ItemKind::Submenu;
    quick.children = {
        modelMenu(host, models),
        check(host, keys::SAVE_SPECIMEN, QStringLiteral("일반 캡처 환자별 저장"), TrayState::SaveSpecimen,
              MenuCommand::ToggleSaveSpecimen),
        check(host, keys::DOCUMENT_SAVE, QStringLiteral("문서 캡처 환자별 저장"), TrayState::DocumentSave,
              MenuCommand::ToggleDocumentSave),
        check(host, keys::REMOTE_SYNC, QStringLiteral("원격 클립보드 동기화"), TrayState::RemoteSync,
              MenuCommand::ToggleRemoteSync),
    };
    // The sound switch and the storage set-up are left out altogether when not offered, while the
    // switches above would stay listed without a command.
    if (host.offers(MenuCommand::ToggleSound))
        quick.children.append(check(host, keys::SOUND, QStringLiteral("결과 알림 소리"), TrayState::Sound,
                                    MenuCommand::ToggleSound));
    if (host.offers(MenuCommand::StorageSetup))
        quick.children.append(
            action(host, keys::STORAGE_SETUP, QStringLiteral("환자 기록 저장 설정…"), MenuCommand::StorageSetup));

    QList<MenuItem> top = {
        open,
        action(host, keys::HISTORY, QStringLiteral("작업 기록"), MenuCommand::OpenHistory),
        action(host, keys::REVIEW, QStringLiteral("환자별 저장 검토"), MenuCommand::OpenReviewDashboard),
        action(host, keys::UPDATES, QStringLiteral("업데이트"), MenuCommand::OpenUpdates),
    };
    // The ready release is applied from here; the entry appears only while one waits.
    if (host.offers(MenuCommand::ApplyUpdate))
        top.append(action(host, keys::APPLY_UPDATE, QStringLiteral("재시작하여 적용"), MenuCommand::ApplyUpdate,
                          Shown::UpdateReady));
    return top + QList<MenuItem>{
        separator(1),
        quick,
        separator(2),
        action(host, keys::ADD_SCREEN, QStringLiteral("화면 추가"), MenuCommand::AddScreen, Shown::AddingScreens),
        action(host, keys::SEND_MULTI, QStringLiteral("다중 캡처 전송"), MenuCommand::SendMulti, Shown::Multi),
        action(host, keys::FINISH_DOCUMENT, QStringLiteral("문서 작성 완료"), MenuCommand::FinishDocument,
               Shown::Document),
        action(host, keys::REMOVE_LAST, QStringLiteral("마지막 캡처 제거"), MenuCommand::RemoveLastCapture,
               Shown::BufferHeld),
        action(host, keys::CLEAR_BUFFER, QStringLiteral("버퍼 전부 비우기"), MenuCommand::ClearBuffer,
               Shown::BufferHeld),
        action(host, keys::CANCEL_DOCUMENT, QStringLiteral("현재 문서 작업 취소"), MenuCommand::CancelDocument,
               Shown::Document),
        action(host, keys::RETRY_FAILED, QStringLiteral("실패한 다중 캡처 재전송"), MenuCommand::RetryFailed,
               Shown::FailedJobs),
        separator(3),
        action(host, keys::QUIT, QStringLiteral("종료"), MenuCommand::Quit),
    };
}

QList<EntryState> evaluate_menu(const QList<MenuItem>& menu, const TrayMenuHost& host)
{
    QList<EntryState> out;
    evaluateLevel(menu, host, out);
    return out;
}

// Searches depth first and returns the first match, so keys must be unique across the whole tree.
// The pointer refers into the given list and is good only while that list lives unchanged.
const MenuItem* find_item(const QList<MenuItem>& menu, const QString& key)
{
    for (const MenuItem& item : menu) {
        if (item.key == key)
            return &item;
        if (const MenuItem* inner = find_item(item.children, key))
            return inner;
    }
    return nullptr;
}

// The same depth-first search over evaluated states. Hidden entries are found too, so check
// visible on the result.
const EntryState* find_entry(const QList<EntryState>& state, const QString& key)
{
    for (const EntryState& entry : state) {
        if (entry.key == key)
            return &entry;
        if (const EntryState* inner = find_entry(entry.children, key))
            return inner;
    }
    return nullptr;
}

// Follows the path to the key one level at a time. For "quick_settings/sound" it first checks the
// quick settings submenu, then calls itself on the children, where the entry itself matches.
bool activate(const QList<MenuItem>& menu, TrayMenuHost& host, const QString& key)
{
    // The entry and every submenu above it must be shown.
    for (const MenuItem& item : menu) {
        const bool here = item.key == key;
        if (!here && !find_item(item.children, key))
            continue;
        // The host is asked again at the click, so an entry drawn earlier is refused if its
        // condition has since ended.
        if (!item.enabled || !isShown(item, host))
            return false;
        if (!here)
            return activate(item.children, host, key);
        if (!item.command)
            return false;
        // SelectModel needs the model id, which run cannot carry, so it has its own host call.
        if (*item.command == MenuCommand::SelectModel)
            host.select_model(item.model);
        else
            host.run(*item.command);
        return true;
    }
    return false;
}

// Does not descend: a submenu contributes only its own label. Pass its children to read the level
// below.
QStringList visible_labels(const QList<EntryState>& level)
{
    QStringList labels;
    for (const EntryState& entry : level) {
        if (!entry.visible)
            continue;
        labels << (entry.kind == ItemKind::Separator ? QStringLiteral("-") : entry.label);
    }
    return labels;
}

QString tray_title(bool multiActive, int batchSize, const QString& readyUpdateVersion)
{
    // Collecting wins over a waiting update. A batch of 3 gives "다중 캡처 (3장 누적)" as the text handed
    // to window_title.
    if (multiActive)
        return identity::window_title(QStringLiteral("다중 캡처 (") + QString::number(batchSize) +
                                      QStringLiteral("장 누적)"));
    if (!readyUpdateVersion.isEmpty())
        return identity::window_title(readyUpdateVersion + QStringLiteral(" 업데이트 가능"));
    return identity::productDescription();
}

} // namespace qo::tray
