// The pages of the main window, one line each. A page not built yet in this
// release shows a short placeholder so navigation and the sidebar still work.

#include "ui/main_window/main_window.h"
#include "ui/main_window/service_page_specs.h"

#include <QLayout>

namespace qo::ui::main_window {

namespace {

PageSpec placeholder(const QString& title)
{
    PageSpec spec;
    spec.title = title;
    spec.subtitle = QStringLiteral("이 화면은 준비 중입니다.");
    spec.build = [](MainWindow& window, QWidget* body) {
        window.card(body)->layout()->addWidget(
            window.label(body, QStringLiteral("이 버전에서는 아직 사용할 수 없습니다.")));
    };
    return spec;
}

} // namespace

void mount_pages(MainWindow& window)
{
    window.register_page(QStringLiteral("home"), placeholder(QStringLiteral("어떤 작업을 시작할까요?")));
    window.register_page(QStringLiteral("records"), placeholder(QStringLiteral("기록")));
    window.register_page(QStringLiteral("guide"), placeholder(QStringLiteral("사용 안내")));
    mount_service_pages(window);
    window.register_page(QStringLiteral("settings"), placeholder(QStringLiteral("단축키·저장")));
    window.register_page(QStringLiteral("prompts"), placeholder(QStringLiteral("AI·프롬프트")));
    window.register_page(QStringLiteral("voice"), placeholder(QStringLiteral("음성")));
}

} // namespace qo::ui::main_window
