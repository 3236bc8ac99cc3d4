/*
 * Keeps one embedded editor in a fixed frame and matches it to an account identity. The
 * constructor mounts the first editor; after that refresh_prompt_editor() compares the current
 * identity with m_mountedFor and either mounts anew or lets the existing editor refresh itself.
 * Without an editor host the frame stays empty and the management button is disabled.
 */
#include "ui/settings/prompts_page.h"

#include "core/prompts/prompt_profiles.h"
#include "ui/settings/page_widgets.h"
#include "utils/settings.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qo::ui::settings {

namespace {
QString u(const char* text) { return QString::fromUtf8(text); }
}

Json PromptsPageHost::identity() { return prompts::opening_identity(); }

PromptsPage::PromptsPage(PageHost& host, QWidget* body, std::unique_ptr<PromptsPageHost> editorHost)
    : QObject(body), m_host(host), m_settings(qo::settings::load_config()), m_editorHost(std::move(editorHost))
{
    auto* layout = qobject_cast<QVBoxLayout*>(body->layout());
    if (!layout) {
        layout = new QVBoxLayout(body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    m_model = new ModelCard(host, body, layout);
    QVBoxLayout* manage = card(body, layout, u("내 개인 프롬프트 관리"));
    QWidget* inside = manage->parentWidget();
    manage->addWidget(label(inside,
                            u("회원 ID별 개인 프롬프트를 확인하고 개별 삭제·전체 초기화·30일 이내 복원을 할 수 있습니다."), 9));
    manage->addSpacing(8);
    auto* open = button(inside, u("내 개인 프롬프트 관리"), [this] { open_management(); });
    open->setEnabled(bool(m_editorHost));
    manage->addWidget(open, 0, Qt::AlignLeft);
    manage->addSpacing(8);
    m_frame = new QWidget(body);
    auto* frameLayout = new QVBoxLayout(m_frame);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_frame, 1);
    mount_editor();
}

void PromptsPage::mount_editor(const std::optional<Json>& identity)
{
    // A caller that has just read the identity passes it in, so the value recorded here is the
    // same one that was compared in refresh_prompt_editor().
    m_mountedFor = identity ? *identity : currentIdentity();
    QScrollArea* area = m_host.page_scroll(QStringLiteral("prompts"));
    // The position is kept as a share of the content height, because the new editor may be taller
    // or shorter: 300 in 1200 px gives 0.25, which becomes 400 in 1600 px.
    double fraction = 0;
    if (area && area->widget() && area->widget()->height() > 0)
        fraction = double(area->verticalScrollBar()->value()) / area->widget()->height();
    // The widget is reached through m_editor, so it has to be deleted before the reset.
    if (m_editor && m_editor->widget())
        delete m_editor->widget();
    m_editor.reset();
    if (m_editorHost) {
        m_editor = m_editorHost->build_editor(m_frame, m_settings, m_settings.hotkey());
        // The host may already have added the widget to the frame's layout; indexOf() is negative
        // only when it has not.
        if (m_editor && m_editor->widget() && m_frame->layout()->indexOf(m_editor->widget()) < 0)
            m_frame->layout()->addWidget(m_editor->widget());
    }
    ++m_mounts;
    if (area && area->widget()) {
        // Settle the new content's geometry (the scroll area resizes its body
        // on the body's layout request) before scrolling back.
        QWidget* content = area->widget();
        if (content->layout())
            content->layout()->activate();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Type 0 stands for every event type, so unrelated posted events can be handled before
        // this call returns.
        QCoreApplication::sendPostedEvents(nullptr, 0);
        area->verticalScrollBar()->setValue(int(fraction * content->height() + 0.5));
    }
}

void PromptsPage::refresh_prompt_editor(bool identityOnly, const std::optional<Json>& identity)
{
    if (!m_editor || !m_editor->widget())
        return;
    const Json current = identity ? *identity : currentIdentity();
    if (current != m_mountedFor) {
        mount_editor(current);
        return;
    }
    // The identity-only check stops here when there is no binding or a prompt is already loaded; a
    // full refresh always goes on to the editor.
    if (identityOnly && (current.is_null() || m_editor->loaded()))
        return;
    m_editor->refresh_embedded_prompt();
}

Json PromptsPage::currentIdentity() const
{
    return m_editorHost ? m_editorHost->identity() : prompts::opening_identity();
}

void PromptsPage::open_management()
{
    // The QPointer turns null once the window is destroyed, so a later call opens a new one.
    if (m_management) {
        // A window that can refresh itself does so as it comes forward.
        if (!QMetaObject::invokeMethod(m_management, "present")) {
            m_management->show();
            m_management->raise();
            m_management->activateWindow();
        }
        return;
    }
    if (!m_editorHost)
        return;
    // The callback looks at m_editor when it runs, since the editor may have been replaced while
    // the window was open.
    m_management = m_editorHost->open_management(m_host.root(), m_settings, m_host.version(), [this] {
        if (m_editor && m_editor->widget())
            m_editor->reload_unedited_prompt();
    });
}

} // namespace qo::ui::settings
