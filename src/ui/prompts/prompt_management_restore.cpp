/*
 * Carries a trash restore through three methods that hand one round of state to each other in
 * m_restoring. restore() checks the selection, loads the contents and sorts the prompts into
 * settled choices and a queue. next_restore_choice() takes one queued prompt per call and is
 * called again once its comparison window is gone, until the queue is empty. confirm_restore()
 * then takes the round out of m_restoring, asks once for all prompts and starts the change. Until
 * that last step the code here has only read, so a cancelled round leaves the stored prompts as
 * they were.
 */
#include "ui/prompts/prompt_management_dialog.h"

#include "core/prompt_sync/prompt_deletion.h"
#include "core/prompts/text_util.h"

#include <QSet>
#include <QTimer>

// Restoring from the trash: load what each chosen item holds, let the user pick per prompt in the
// comparison window where the trashed text differs from the one in use, then confirm and restore.

namespace qo::ui::prompts {

using namespace qo::prompts;
using qo::prompts::text::str;

void PromptManagement::restore()
{
    if (!ready())
        return;
    const QStringList ids = selected(QStringLiteral("trash"));
    if (ids.isEmpty()) {
        set_status(QStringLiteral("복원할 항목을 휴지통 목록에서 선택하세요."));
        return;
    }
    // Maps each trash id to its prompt key, because the selection carries ids while choices and
    // comparisons are made per key.
    QHash<QString, QString> keyOf;
    for (const Json& row : m_reviewed.value("trash", Json::array()))
        keyOf.insert(str(row.value("id", Json())), str(row.value("mode_key", Json())));
    QSet<QString> keys;
    for (const QString& id : ids) {
        const QString key = keyOf.value(id);
        // Choices are stored by prompt key, so two trashed versions of one prompt would compete
        // for the same entry. The whole selection is refused and nothing is loaded.
        if (keys.contains(key)) {
            set_status(QStringLiteral("같은 프롬프트는 한 번에 한 버전만 복원할 수 있습니다. 하나만 선택하세요."), QStringLiteral("error"));
            return;
        }
        keys.insert(key);
    }
    // Copies taken now, so that loading and the later steps work with the account and list as they
    // stood at the click, even if the members change meanwhile.
    const Json identity = m_identity;
    const Json reviewed = m_reviewed;
    const QString version = m_version;
    const QHash<QString, QString> names = m_names.value(QStringLiteral("trash"));
    run(
        [=] {
            Json items = Json::array();
            for (const QString& id : ids) {
                // Two lookups per item: by trash id for the trashed versions, then by key for the
                // prompt in use. The result handler compares the two.
                const Json item = qo::prompts::details(version, identity, QString(), id);
                const QString key = keyOf.value(id);
                items.push_back({{"id", toStd(id)}, {"key", toStd(key)}, {"item", item},
                                 {"mode", qo::prompts::details(version, identity, key)}});
            }
            return items;
        },
        [this, identity, reviewed, ids, names](const Json& items, const QString& error) {
            if (!error.isEmpty()) {
                set_status(QStringLiteral("복원할 내용을 불러오지 못했습니다. ") + error, QStringLiteral("error"));
                return;
            }
            // Splits the loaded items. With A equal to its trashed text and B and C different,
            // choices starts with A as "current", the queue holds B and C, and two windows follow.
            RestoreState state;
            state.identity = identity;
            state.reviewed = reviewed;
            state.ids = ids;
            // A new number per round lets callbacks left over from an earlier round's window see
            // that they are out of date.
            state.serial = ++m_restoreSerial;
            for (const Json& item : items) {
                const QString key = str(item["key"]);
                state.names.insert(key, names.value(str(item["id"]), key));
                const Json entries = item["item"].value("entries", Json::array());
                // The id stays in state.ids and is still passed to the restore; it just gets no
                // comparison and no entry in choices.
                if (!entries.is_array() || entries.empty())
                    continue; // nothing to choose from
                // The first entry marked is_head stands for the trashed text; if none is marked,
                // the last entry does.
                Json head = entries.back();
                for (const Json& entry : entries)
                    if (entry.value("is_head", false) == true) {
                        head = entry;
                        break;
                    }
                // Content and prompt are each checked for being an object before a field is read
                // from them. Anything else ends up as a null trashed text.
                const Json prompt = head.value("content", Json::object()).is_object()
                                        ? head.value("content", Json::object()).value("prompt", Json::object())
                                        : Json::object();
                const Json trashed = prompt.is_object() ? prompt.value("value", Json()) : Json();
                const Json now = item["mode"].value("current", Json());
                // Two nulls count as equal too, so a prompt with no text on either side is settled
                // without a window.
                if (trashed == now)
                    state.choices.append({key, QStringLiteral("current")});
                else
                    state.queue.append({key, now, trashed});
            }
            m_restoring = std::move(state);
            next_restore_choice();
        },
        QStringLiteral("복원할 내용을 불러오는 중…"), false);
}

// Handles one prompt and returns while its window is open; the window's destroyed signal continues
// the round. An empty queue, also right after loading, leads straight to the confirmation.
void PromptManagement::next_restore_choice()
{
    if (!m_restoring || m_closed)
        return;
    if (m_restoring->queue.isEmpty()) {
        confirm_restore();
        return;
    }
    const RestoreState::Item item = m_restoring->queue.takeFirst();
    const QString name = m_restoring->names.value(item.key, item.key);
    const std::string k = toStd(item.key);
    // A null value becomes an empty system and user pair, so the window has the same two fields on
    // both sides.
    auto text = [](const Json& value) {
        return value.is_null() ? Json{{"system", ""}, {"user", ""}} : value;
    };
    // A snapshot holding just this one key. The text in use fills both "effective" and "baseline",
    // and the trashed text takes the place of "official".
    Json snapshot = Json::object();
    snapshot["effective"] = Json{{k, text(item.now)}};
    snapshot["baseline"] = Json{{k, text(item.now)}};
    snapshot["official"] = Json{{k, text(item.trashed)}};
    snapshot["sync"] = Json::object();
    snapshot["conflicts"] = Json::array();

    const int serial = m_restoring->serial;
    // Shared by the two buttons and the destroyed handler, which runs when the window can no
    // longer be asked what was picked.
    auto chosen = std::make_shared<bool>(false);
    auto decide = [this, serial, chosen, key = item.key](const QString& choice) {
        // Ignores a button whose round has ended or been replaced, so its answer cannot land in
        // another round's choices.
        if (!m_restoring || m_restoring->serial != serial)
            return;
        *chosen = true;
        // The choice is recorded and the flag set before the window closes, because the destroyed
        // handler reads the flag to tell an answer from a cancel.
        m_restoring->choices.append({key, choice});
        if (m_comparison)
            m_comparison->close();
    };
    ChoiceSpec choice;
    choice.title = QStringLiteral("복원 내용 비교");
    choice.subtitle = name + QStringLiteral(" · 지금 적용 중인 내용과 휴지통에 보관된 내용이 다릅니다. 복원 후 사용할 내용을 고르세요.");
    choice.left_label = QStringLiteral("현재 내용");
    choice.right_label = QStringLiteral("휴지통의 복원 내용");
    choice.hint = QStringLiteral("어느 쪽을 고르든 과거 이력은 함께 복원됩니다. 다른 프롬프트는 바뀌지 않습니다.");
    choice.actions.append({QStringLiteral("현재 내용 유지 · 과거 이력만 복원"), false, [decide] { decide(QStringLiteral("current")); }});
    choice.actions.append({QStringLiteral("복원본 사용"), true, [decide] { decide(QStringLiteral("restored")); }});
    ComparisonOptions options;
    options.snapshot = snapshot;
    options.choice = std::move(choice);
    PromptComparisonDialog* dialog = open_prompt_comparison(this, std::move(options));
    m_comparison = dialog;
    // Runs for every way the window can go away. With an answer the round moves on; without one
    // the whole round is dropped, including choices made for earlier prompts.
    connect(dialog, &QObject::destroyed, this, [this, serial, chosen] {
        if (m_closed || !m_restoring || m_restoring->serial != serial)
            return;
        if (*chosen) {
            // Waits for the event loop, so the next window is not opened from inside the
            // destruction of this one.
            QTimer::singleShot(0, this, [this] { next_restore_choice(); });
            return;
        }
        m_restoring.reset();
        set_status(QStringLiteral("복원을 취소했습니다. 바뀐 내용은 없습니다."));
        update_actions();
    });
    set_status(name + QStringLiteral(": 복원 후 사용할 내용을 비교 창에서 고르세요."));
    update_actions();
}

void PromptManagement::confirm_restore()
{
    // Needs a round in m_restoring, which next_restore_choice() has checked. The round is moved
    // out and cleared before the question, so late window callbacks find nothing to act on.
    RestoreState state = std::move(*m_restoring);
    m_restoring.reset();
    QStringList lines;
    Json choices = Json::object();
    for (const auto& [key, choice] : state.choices) {
        lines << state.names.value(key, key) + QStringLiteral(" — ") +
                     (choice == QLatin1String("current") ? QStringLiteral("현재 내용 유지 · 과거 이력 복원")
                                                         : QStringLiteral("복원본 사용"));
        // Builds the object the restore receives: prompt key to "current" or "restored".
        choices[toStd(key)] = toStd(choice);
    }
    const QString text = QStringLiteral("휴지통의 프롬프트 %1개를 복원합니다.\n\n").arg(state.ids.size()) + bullets(lines) +
                         QStringLiteral("\n\n") + account_lines(state.identity) + QStringLiteral("\n\n계속할까요?");
    if (!ask(QStringLiteral("프롬프트 복원"), text, false)) {
        set_status(QStringLiteral("복원을 취소했습니다. 바뀐 내용은 없습니다."));
        update_actions();
        return;
    }
    const QString version = m_version;
    const int count = int(state.ids.size());
    // The closure owns copies of the round and the choices, so it does not depend on m_restoring,
    // which is already empty. It passes on the trash list as it was when the restore began.
    run_change([version, state, choices] { return operate(version, state.identity, state.reviewed, {}, false, state.ids, choices); },
               QStringLiteral("복원하는 중…"), QStringLiteral("복원하지 못했습니다."),
               QStringLiteral("%1개 프롬프트와 과거 이력을 복원했습니다.").arg(count));
}

} // namespace qo::ui::prompts
