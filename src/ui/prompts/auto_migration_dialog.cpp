/*
 * Sets up a comparison window with one action that runs a caller's callback. migrationOptions
 * assembles the labels, the action and the snapshot of both sides for the base dialog. The action
 * leads to apply(), which closes the window when the callback returns and keeps it open under an
 * error box when it throws.
 */
#include "ui/prompts/auto_migration_dialog.h"

#include "core/prompt_compare/comparison_model.h"

#include <QMessageBox>

namespace qo::ui::prompts {

namespace {

ComparisonOptions migrationOptions(const Json& current, const Json& candidate, std::function<void()> apply)
{
    ChoiceSpec choice;
    choice.title = QStringLiteral("Auto 모듈형 전환");
    choice.subtitle = QStringLiteral("현재 개인 Auto와 전환할 공식 모듈 Auto를 비교합니다.");
    choice.left_label = QStringLiteral("현재 개인 Auto");
    choice.right_label = QStringLiteral("전환할 공식 모듈 Auto");
    choice.hint = QStringLiteral("항목 선택은 유지합니다. 개인 문구는 자동으로 옮기지 않습니다. 기존 원본은 버전 기록에 "
                                 "보관하고 다른 프롬프트는 유지합니다.");
    choice.actions.append({QStringLiteral("선택 유지하고 공식 모듈로 전환"), true, std::move(apply)});
    ComparisonOptions options;
    options.snapshot = qo::prompts::migration_snapshot(current, candidate);
    options.choice = std::move(choice);
    return options;
}

} // namespace

// The lambda captures this while the base class is still being constructed, and m_onApply is set
// only after that, so the action must not run before construction ends.
AutoMigrationDialog::AutoMigrationDialog(QWidget* parent, const Json& current, const Json& candidate,
                                         std::function<void()> on_apply)
    : PromptComparisonDialog(parent, migrationOptions(current, candidate, [this] { apply(); })),
      m_onApply(std::move(on_apply))
{
}

void AutoMigrationDialog::apply()
{
    try {
        // An empty callback counts as success: nothing runs and the window closes.
        if (m_onApply)
            m_onApply();
    } catch (const std::exception& error) {
        auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Auto 전환"), QString::fromUtf8(error.what()),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    close();
}

} // namespace qo::ui::prompts
