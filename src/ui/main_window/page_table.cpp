// The pages of the main window, one line each. A page not built yet in this
// release shows a short placeholder so navigation and the sidebar still work.

#include "ui/main_window/main_window.h"
#include "ui/main_window/home_pages.h"
#include "ui/main_window/settings_pages.h"
#include "ui/main_window/storage_settings.h"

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
    window.register_page(QStringLiteral("home"), home_page());
    window.register_page(QStringLiteral("records"), records_page());
    window.register_page(QStringLiteral("guide"), guide_page());
    window.register_page(QStringLiteral("account"), placeholder(QStringLiteral("내 계정")));
    window.register_page(QStringLiteral("connection"), placeholder(QStringLiteral("관리자 진단")));
    window.register_page(QStringLiteral("updates"), placeholder(QStringLiteral("업데이트")));
    window.register_page(QStringLiteral("settings"), settings_page([](MainWindow& host, QWidget* parent) {
                             add_storage_card(host, parent);
                         }));
    window.register_page(QStringLiteral("prompts"), prompts_page());
    window.register_page(QStringLiteral("voice"), voice_page());
}

} // namespace qo::ui::main_window
