/*
 * Settles a difference between this PC's prompts and a copy from another PC. The methods read that
 * copy from "remote" inside the snapshot's "sync" and treat anything but an object there as
 * nothing to settle. The settings box starts a sync and, when a copy is there, offers two buttons
 * that lead into resolve_remote. The comparison is a second window of the same class, fed an
 * altered snapshot. Taking a side asks first, then writes the store, refreshes this window and
 * synchronizes, in that order.
 */
#include "ui/prompt_compare/prompt_comparison_dialog.h"

#include "core/prompts/prompt_profiles.h"
#include "core/prompts/text_util.h"
#include "ui/prompt_compare/window_parts.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "ui/toolkit/window_geometry.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

// Working across PCs: the sync settings box, the comparison with another PC's
// copy of the prompts, and taking one side of it.

namespace qo::ui::prompts {

using namespace qo::prompts;
using qo::prompts::text::str;

void PromptComparisonDialog::open_sync_settings()
{
    // The box deletes itself on close and m_settings is a QPointer, so the pointer turns null by
    // itself and the next call builds a new box. Without WA_DeleteOnClose a closed, hidden box
    // would still be found here and merely raised.
    if (m_settings) {
        m_settings->raise();
        return;
    }
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(titled(QStringLiteral("동기화 설정")));
    hub::initialize_window(dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->addWidget(hub_label(dialog, QStringLiteral("여러 PC에서 내 프롬프트 사용"), 15, hub::INK, true));
    QLabel* explanation = hub_label(dialog,
                                QStringLiteral("회원 로그인 시 개인 설정이 자동 연결됩니다. 저장하면 서버에 전송하고,\n"
                                               "다른 기기의 변경은 하루 한 번 확인합니다. 본문은 동기화를 위해 서버에 저장되며,\n"
                                               "서비스 관리를 위해 관리자가 저장된 수정 내용을 확인할 수 있습니다."),
                                10, hub::INK);
    explanation->setContentsMargins(0, 14, 0, 14);
    layout->addWidget(explanation);
    auto* actions = new QHBoxLayout;
    // Both captions start the same sync().
    for (const QString& text : {QStringLiteral("계정 확인"), QStringLiteral("개인 설정 동기화")}) {
        auto* button = new hub::Button(text, dialog);
        connect(button, &QPushButton::clicked, this, &PromptComparisonDialog::sync);
        actions->addWidget(button);
    }
    actions->addStretch(1);
    layout->addLayout(actions);
    // The status text is copied once, as the box opens; later changes of m_status do not reach
    // this label.
    QLabel* status = hub_label(dialog, m_status->text(), 10, hub::INK);
    status->setWordWrap(true);
    status->setMaximumWidth(720);
    status->setContentsMargins(0, 12, 0, 12);
    layout->addWidget(status);
    const Json sync = m_snapshot.value("sync", Json::object());
    if (sync.is_object() && sync.value("remote", Json()).is_object()) {
        auto* remote = new QHBoxLayout;
        auto* take = new hub::Button(QStringLiteral("다른 PC 수정본 사용"), dialog);
        auto* keep = new hub::Button(QStringLiteral("내 수정본을 계정에 적용"), dialog);
        connect(take, &QPushButton::clicked, this, [this] { resolve_remote(false); });
        connect(keep, &QPushButton::clicked, this, [this] { resolve_remote(true); });
        remote->addWidget(take);
        remote->addWidget(keep);
        remote->addStretch(1);
        layout->addLayout(remote);
    }
    layout->addStretch(1);
    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* close = new hub::Button(QStringLiteral("닫기"), dialog);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    footer->addWidget(close);
    layout->addLayout(footer);
    // 820 × 560 where the screen has room for it and its title bar.
    place_window(dialog, QSize(820, 560), QSize(560, 360));
    m_settings = dialog;
    dialog->show();
}

PromptComparisonDialog* PromptComparisonDialog::compare_remote()
{
    const Json sync = m_snapshot.value("sync", Json::object());
    const Json remote = sync.is_object() ? sync.value("remote", Json()) : Json();
    if (!remote.is_object())
        return nullptr;
    // Works on a copy, so this window's own snapshot stays as it is. Both reference sides,
    // "baseline" and "official", get the other PC's prompts, and "base" and "latest" get its id;
    // the remaining keys still describe this PC.
    Json snapshot = m_snapshot;
    snapshot["baseline"] = remote.value("prompts", Json());
    snapshot["official"] = remote.value("prompts", Json());
    snapshot["base"] = remote.value("id", Json());
    snapshot["latest"] = remote.value("id", Json());
    snapshot["server_latest"] = nullptr;
    snapshot["conflicts"] = Json::array();
    ComparisonOptions options;
    // The fixed snapshot makes the new window read-only, so live() is false there and its
    // resolve_remote returns at once.
    options.snapshot = snapshot;
    auto* view = new PromptComparisonDialog(this, std::move(options));
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowTitle(titled(QStringLiteral("다른 PC 수정본과 내 수정본 비교")));
    view->set_texts_override(QStringLiteral("다른 PC 수정본"), QStringLiteral("다른 PC의 수정본과 이 PC의 적용본을 비교합니다."));
    view->setWindowModality(Qt::WindowModal);
    view->show();
    return view;
}

void PromptComparisonDialog::resolve_remote(bool keepLocal)
{
    const Json state = m_snapshot.value("sync", Json::object());
    const Json remote = state.is_object() ? state.value("remote", Json()) : Json();
    // A window on a fixed snapshot must stop here, because the answer below goes through
    // m_options.store.
    if (!remote.is_object() || !live())
        return;
    const QString action = keepLocal ? QStringLiteral("내 수정본을 계정에 적용") : QStringLiteral("다른 PC 수정본을 이 PC에 적용");
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("동기화 충돌 해결"),
                                action + QStringLiteral("할까요? 두 수정본의 기존 이력은 보존됩니다."),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Taken before the question is shown, as is the copy of `remote`: open() does not block, so
    // m_snapshot can change while the box waits. The store is then given the state the user was
    // asked about.
    const QString expected = str(m_snapshot.value("current", Json()));
    connect(box, &QMessageBox::finished, this, [this, remote, expected, keepLocal](int result) {
        if (result != QMessageBox::Yes)
            return;
        // A refusal ends the matter here, with neither a refresh nor a sync.
        try {
            m_options.store->receive_remote(remote, expected, keepLocal);
        } catch (const std::exception& error) {
            info(QStringLiteral("동기화"), failure_message(error), true);
            return;
        }
        // The store has already accepted the choice, so a failed refresh goes to the status line
        // and the sync below still runs.
        try {
            refresh();
        } catch (const std::exception& error) {
            set_status(failure_message(error), true);
        }
        this->sync();
    });
    box->open();
}

} // namespace qo::ui::prompts
