#pragma once
// The administrator's service diagnostics card: the stored connection checks
// and request records of the selected model and of each optional service, as
// the connection summary describes them. It never starts a check; its
// refresh button asks the page for a forced re-read of the stored records.

#include "ui/toolkit/hub_panels.h"
#include "utils/json.h"

#include <QDateTime>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::service_pages {

class ConnectionCard : public hub::Panel {
    Q_OBJECT
public:
    ConnectionCard(QWidget* parent, std::function<void()> refresh);

    // `value`: a connection summary, a query-failure summary, or nothing.
    // `queriedAt`: local time of the last successful query. `model`: the
    // display name shown when the summary carries none.
    void render(const std::optional<Json>& value, bool loading = false,
                const std::optional<QDateTime>& queriedAt = std::nullopt, const QString& model = {});
    // Shows or hides the services area; the rows stay built.
    void toggle();

    bool expanded() const { return m_expanded; }
    // How often the service rows were built (an equal summary builds none).
    int row_builds() const { return m_rowBuilds; }
    QString model_text() const;
    QString detail_text() const;
    QString last_success_text() const;
    QString services_summary() const;
    QString services_note() const;
    QString query_text() const;
    hub::Button* refresh_button() const { return m_refresh; }
    hub::Button* toggle_button() const { return m_toggle; }
    QWidget* services_area() const { return m_servicesArea; }
    // Every text shown in the rows, in order (names, badges, advice, empty line).
    QStringList row_texts() const;

    // The card's label maker: left-aligned, wrapping, on the parent's ground.
    static QLabel* text(QWidget* parent, const QString& text, int size = 10, const char* color = hub::INK,
                        bool bold = false);

private:
    void rebuildRows(const Json& summary, bool given);
    void refreshToggleIcon();

    std::function<void()> m_refresh_command;
    bool m_expanded = true;
    std::optional<QString> m_servicesKey;
    int m_rowBuilds = 0;
    QLabel* m_model = nullptr;
    QLabel* m_detail = nullptr;
    QLabel* m_lastSuccess = nullptr;
    QLabel* m_summary = nullptr;
    QLabel* m_note = nullptr;
    QLabel* m_queried = nullptr;
    QLabel* m_chevron = nullptr;
    hub::Button* m_refresh = nullptr;
    hub::Button* m_toggle = nullptr;
    QWidget* m_servicesArea = nullptr;
    QWidget* m_rows = nullptr;
    QVBoxLayout* m_rowsLayout = nullptr;
};

// The badge colours of a service state: (text, background).
std::pair<const char*, const char*> state_colors(const QString& state);
// "최근 검사 2 · 문제 확인 필요 1": the services counted by group, in first-seen order.
QString services_summary_text(const Json& services);

} // namespace qo::ui::service_pages
