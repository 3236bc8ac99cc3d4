#pragma once
// The editor that creates a custom Auto: a name, a wish or a pasted prompt,
// and the System and User texts that one AI assessment writes ("프롬프트
// 만들기 / 전체 수정") or checks ("저장 환경 확인") for the app's patient
// saving. Only an assessed prompt that is still unchanged can be saved, and
// saving goes to the host, which registers the Auto.
//
// The assessment runs on a worker thread that knows only a shared mailbox,
// never the window: a window closed meanwhile is simply gone, and the late
// answer stays unread in the mailbox.

#include "utils/json.h"
#include "utils/settings_model.h"

#include <QString>
#include <QWidget>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::prompt_forms {

class PromptFormHost;

// What the assessment thread hands to the window: one answer or one error.
struct AssessmentEvent {
    bool ok = false;
    Json assessment;
    QString error;
};

struct AssessmentMailbox {
    std::mutex mutex;
    std::deque<AssessmentEvent> events;
    void put(AssessmentEvent event);
    std::optional<AssessmentEvent> take();
};

class CustomAutoDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 80;

    // `settings` is the window's copy; each assessment uses it with the model
    // chosen at that moment. `host` must outlive the window.
    CustomAutoDialog(QWidget* parent, const settings::Settings& settings, PromptFormHost& host);
    ~CustomAutoDialog() override;

    // "프롬프트 만들기 / 전체 수정" (generate) and "저장 환경 확인".
    void run(bool generate);
    // "확인한 내용으로 저장".
    void persist();

    bool busy() const { return m_busy; }
    bool holds_assessment() const { return m_assessment.has_value(); }
    QString status_text() const;

    QLineEdit* name_entry() const { return m_name; }
    QPlainTextEdit* request_box() const { return m_request; }
    QPlainTextEdit* system_box() const { return m_system; }
    QPlainTextEdit* user_box() const { return m_user; }
    hub::Button* generate_button() const { return m_generate; }
    hub::Button* check_button() const { return m_check; }
    hub::Button* save_button() const { return m_save; }
    hub::Button* close_button() const { return m_close; }

    // Assessment threads still running in this process (they end by themselves).
    static int assessments_running();

private:
    void poll();
    void changed();
    void setStatus(const QString& text);
    std::pair<QString, QString> fields() const;

    PromptFormHost& m_host;
    settings::Settings m_settings;
    std::shared_ptr<AssessmentMailbox> m_mailbox;
    bool m_busy = false;
    std::optional<Json> m_assessment;
    std::optional<std::pair<QString, QString>> m_checked;
    struct Submitted {
        QString system, user, request;
        bool operator==(const Submitted&) const = default;
    };
    Submitted m_submitted;

    QLineEdit* m_name;
    QPlainTextEdit* m_request;
    QPlainTextEdit* m_system;
    QPlainTextEdit* m_user;
    QLabel* m_status;
    hub::Button* m_generate;
    hub::Button* m_check;
    hub::Button* m_save;
    hub::Button* m_close;
    QTimer* m_poll;
};

// Opens the editor, empty, and shows it. Reads the settings file once.
CustomAutoDialog* open_custom_auto_dialog(QWidget* parent, PromptFormHost& host);

} // namespace qo::ui::prompt_forms
