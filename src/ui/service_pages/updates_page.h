#pragma once
// The updates page's card contents: the running version and the tray's
// update state (from the hub snapshot), "업데이트 확인" / "새 버전 설치" through
// the hub's `update` command, and whether this PC is registered for
// automatic updates with its support PC id.

#include "ui/service_pages/page_jobs.h"
#include "utils/json.h"

#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QHBoxLayout;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::service_pages {

// What the updates page reads and sends. The defaults are the program's own;
// the main window sends through its endpoint, a test overrides what it stands
// in for. All but copy() run on the page's worker threads.
class UpdateSources {
public:
    virtual ~UpdateSources() = default;
    // account::read_update_token.
    virtual std::optional<QString> update_token();
    // account::get_update_device_id.
    virtual QString device_id();
    // The hub's `update` on `main`.
    virtual Json send_update(bool install);
    // clipboard_text::copy_content.
    virtual void copy(const QString& text);
};

class UpdatesPage : public QWidget {
    Q_OBJECT
public:
    // Null sources: the program's own.
    UpdatesPage(PageJobs& jobs, std::shared_ptr<UpdateSources> sources = nullptr, QWidget* parent = nullptr);

    // The page's part of the display refresh, from the hub snapshot (null before the first).
    void paint(const Json& state);
    void refresh_registration();
    void update(bool install);
    void copy_id();
    void toggle_info();

    QString version_text() const;
    QString status_text() const;
    QString registration_text() const;
    QString id_text() const;
    QString hint_text() const;
    QString full_id() const { return m_fullId; }
    hub::Button* check_button() const { return m_check; }
    hub::Button* install_button() const { return m_install; }
    hub::Button* copy_button() const { return m_copy; }
    hub::Button* info_button() const { return m_info; }
    bool install_placed() const;
    bool info_shown() const;

    // "abcd…wxyz", or "확인할 수 없음" without an id.
    static QString short_id(const QString& id);

Q_SIGNALS:
    // The update command failed: the window shows its failure notice.
    void failed();

private:
    PageJobs& m_jobs;
    // Shared with running jobs, which may outlive the page.
    std::shared_ptr<UpdateSources> m_sources;
    QString m_fullId;
    QLabel* m_version = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_registration = nullptr;
    QLabel* m_id = nullptr;
    QLabel* m_hint = nullptr;
    QWidget* m_infoArea = nullptr;
    QHBoxLayout* m_buttonRow = nullptr;
    hub::Button* m_check = nullptr;
    hub::Button* m_install = nullptr;
    hub::Button* m_info = nullptr;
    hub::Button* m_copy = nullptr;
};

} // namespace qo::ui::service_pages
