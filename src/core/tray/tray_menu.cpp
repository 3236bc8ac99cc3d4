#include "core/tray/tray_menu.h"

#include "utils/app_identity.h"
#include "utils/logging.h"

#include <QStringList>

namespace qo::tray {

namespace {

// A table condition; unset reads as false.
Condition conditionOf(const Condition& condition)
{
    if (!condition)
        return [] { return false; };
    return condition;
}

bool evaluate(const Condition& condition, const QString& key, const char* what)
{
    if (!condition)
        return true;
    try {
        return condition();
    } catch (const std::exception& error) {
        QO_LOG_WARNING(QStringLiteral("Tray menu condition failed (%1, %2): ").arg(key, QLatin1String(what)) +
                       log::describe_exception(error));
    } catch (...) {
        QO_LOG_WARNING(QStringLiteral("Tray menu condition failed (%1, %2)").arg(key, QLatin1String(what)));
    }
    return false;
}

MenuItem action(const char* key, const QString& label, const Callback& callback, Condition visible = {})
{
    MenuItem item;
    item.key = QString::fromLatin1(key);
    item.label = label;
    item.action = callback;
    item.visible = std::move(visible);
    return item;
}

MenuItem check(const char* key, const QString& label, const Condition& checked, const Callback& callback)
{
    MenuItem item;
    item.key = QString::fromLatin1(key);
    item.label = label;
    item.kind = ItemKind::Check;
    item.checked = conditionOf(checked);
    item.action = callback;
    return item;
}

MenuItem separator(int index)
{
    MenuItem item;
    item.key = QStringLiteral("separator/") + QString::number(index);
    item.kind = ItemKind::Separator;
    return item;
}

MenuItem modelMenu(const MenuTable& table, const QList<models::UserModel>& models)
{
    MenuItem menu;
    menu.key = QString::fromLatin1(keys::MODEL_MENU);
    menu.label = QStringLiteral("AI 모델");
    menu.kind = ItemKind::Submenu;
    const auto current = table.current_model;
    const auto select = table.select_model;
    for (const models::UserModel& model : models) {
        MenuItem item;
        item.key = QString::fromLatin1(keys::MODEL_PREFIX) + model.id;
        if (!model.enabled) {
            // Listed so people see it is coming, but never selectable.
            item.label = model.label + QString::fromUtf8(MODEL_NOT_READY_SUFFIX);
            item.enabled = false;
        } else {
            item.label = model.label;
            item.kind = ItemKind::Radio;
            const QString id = model.id;
            item.checked = [current, id] { return current && current() == id; };
            if (select)
                item.action = [select, id] { select(id); };
        }
        menu.children.append(item);
    }
    return menu;
}

void evaluateLevel(const QList<MenuItem>& items, QList<EntryState>& out)
{
    for (const MenuItem& item : items) {
        EntryState state;
        state.key = item.key;
        state.label = item.label;
        state.kind = item.kind;
        state.enabled = item.enabled;
        state.isDefault = item.isDefault;
        state.visible = evaluate(item.visible, item.key, "visible");
        if (item.kind == ItemKind::Check || item.kind == ItemKind::Radio)
            state.checked = item.checked ? evaluate(item.checked, item.key, "checked") : false;
        if (item.kind == ItemKind::Submenu)
            evaluateLevel(item.children, state.children);
        out.append(state);
    }
    // Separators: only between two shown entries, never two in a row.
    bool shownBefore = false;
    EntryState* pending = nullptr;
    for (EntryState& state : out) {
        if (state.kind == ItemKind::Separator) {
            state.visible = false;
            if (shownBefore && !pending)
                pending = &state;
            continue;
        }
        if (!state.visible)
            continue;
        if (pending) {
            pending->visible = true;
            pending = nullptr;
        }
        shownBefore = true;
    }
}

} // namespace

QList<MenuItem> build_menu(const MenuTable& table, const QList<models::UserModel>& models)
{
    const Condition multi = conditionOf(table.multi_active);
    const Condition buffer = conditionOf(table.buffer_not_empty);
    const Condition document = conditionOf(table.document_active);
    const Condition failed = conditionOf(table.failed_jobs);

    MenuItem open = action(keys::OPEN, QStringLiteral("Quillorbit 열기"), table.open_main);
    open.isDefault = true;

    MenuItem quick;
    quick.key = QString::fromLatin1(keys::QUICK_SETTINGS);
    quick.label = QStringLiteral("빠른 설정");
    quick.kind = ItemKind::Submenu;
    quick.children = {
        modelMenu(table, models),
        check(keys::SAVE_SPECIMEN, QStringLiteral("일반 캡처 환자별 저장"), table.save_specimen_checked,
              table.toggle_save_specimen),
        check(keys::DOCUMENT_SAVE, QStringLiteral("문서 캡처 환자별 저장"), table.document_save_checked,
              table.toggle_document_save),
        check(keys::REMOTE_SYNC, QStringLiteral("원격 클립보드 동기화"), table.remote_sync_checked,
              table.toggle_remote_sync),
    };
    if (table.sound_checked && table.toggle_sound)
        quick.children.append(check(keys::SOUND, QStringLiteral("결과 알림 소리"), table.sound_checked, table.toggle_sound));
    if (table.storage_setup)
        quick.children.append(action(keys::STORAGE_SETUP, QStringLiteral("환자 기록 저장 설정…"), table.storage_setup));

    QList<MenuItem> top = {
        open,
        action(keys::HISTORY, QStringLiteral("작업 기록"), table.open_history),
        action(keys::REVIEW, QStringLiteral("환자별 저장 검토"), table.open_review_dashboard),
        action(keys::UPDATES, QStringLiteral("업데이트"), table.open_updates),
    };
    // The ready release is applied from here; the entry appears only while one waits.
    if (table.apply_update && table.update_ready)
        top.append(action(keys::APPLY_UPDATE, QStringLiteral("재시작하여 적용"), table.apply_update,
                          conditionOf(table.update_ready)));
    return top + QList<MenuItem>{
        separator(1),
        quick,
        separator(2),
        action(keys::ADD_SCREEN, QStringLiteral("화면 추가"), table.add_screen,
               [multi, document] { return multi() || document(); }),
        action(keys::SEND_MULTI, QStringLiteral("다중 캡처 전송"), table.send_multi, multi),
        action(keys::FINISH_DOCUMENT, QStringLiteral("문서 작성 완료"), table.finish_document, document),
        action(keys::REMOVE_LAST, QStringLiteral("마지막 캡처 제거"), table.remove_last_capture,
               [multi, buffer] { return multi() && buffer(); }),
        action(keys::CLEAR_BUFFER, QStringLiteral("버퍼 전부 비우기"), table.clear_buffer,
               [multi, buffer] { return multi() && buffer(); }),
        action(keys::CANCEL_DOCUMENT, QStringLiteral("현재 문서 작업 취소"), table.cancel_document, document),
        action(keys::RETRY_FAILED, QStringLiteral("실패한 다중 캡처 재전송"), table.retry_failed, failed),
        separator(3),
        action(keys::QUIT, QStringLiteral("종료"), table.quit),
    };
}

QList<EntryState> evaluate_menu(const QList<MenuItem>& menu)
{
    QList<EntryState> out;
    evaluateLevel(menu, out);
    return out;
}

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

bool activate(const QList<MenuItem>& menu, const QString& key)
{
    // The entry and every submenu above it must be shown.
    for (const MenuItem& item : menu) {
        const bool here = item.key == key;
        if (!here && !find_item(item.children, key))
            continue;
        if (!item.enabled || !evaluate(item.visible, item.key, "visible"))
            return false;
        if (!here)
            return activate(item.children, key);
        if (!item.action)
            return false;
        item.action();
        return true;
    }
    return false;
}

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
    if (multiActive)
        return identity::window_title(QStringLiteral("다중 캡처 (") + QString::number(batchSize) +
                                      QStringLiteral("장 누적)"));
    if (!readyUpdateVersion.isEmpty())
        return identity::window_title(readyUpdateVersion + QStringLiteral(" 업데이트 가능"));
    return identity::productDescription();
}

} // namespace qo::tray
