#pragma once
// The medication dialog's window: the clinician adds medication names, sees
// each verified (cached results at once, the verifier child in the
// background for the rest), reads one name's result in three tabs, copies
// its report, picks the names that go into the opinion and submits. Submit
// writes the one result line to the result channel and closes; any other
// way of closing writes nothing.

#include "core/medication/medication_state.h"
#include "utils/json.h"

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace qo::ui {
class ModelStatus;
}

namespace qo::ui::medication {

// Runs one verification (names, research to reuse) and returns complete
// research, or throws with the failure text (MedicationRequestError when
// an AI request failed). Called on a worker thread; the flag asks it to stop.
using Verifier = std::function<Json(const QStringList& names, const Json& cached, const std::atomic<bool>& cancel)>;

class MedicationWorkspace : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        QString statePath;           // empty: nothing loaded or saved
        Json initialContext;         // its `medications` start the list
        int resultFd = -1;           // where the result line goes
        Verifier verifier;           // empty: the verifier child
    };
    explicit MedicationWorkspace(Setup setup, QWidget* parent = nullptr);
    ~MedicationWorkspace() override;

    // The user's operations.
    void add_from_text();
    void add_names(const QStringList& names);
    void select_drug(const QString& name);
    void toggle_included(const QString& name);
    void select_all(bool include);
    void remove(const QString& name);
    void favorite(const QString& name);
    void remove_quick(qo::medication::StateField field, const QString& name);
    void delete_saved();
    void select_tab(const QString& tab);
    void start_verification(bool force);
    void copy_current();
    void submit();

    // For tests and the process: what the window shows.
    QString status() const { return m_status; }
    bool running() const { return m_running; }
    QStringList selected() const { return m_selected; }
    bool submitted() const { return m_submitted; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Event {
        quint64 generation;
        QStringList names;
        std::optional<Json> research;
        QString failure;
        bool requestFailed = false; // an AI request failed, not the names
        QString code;               // that request's error code, when it has one
        QStringList asked;          // the names this verification asked about
    };

    void buildLayout();
    void poll();
    void refresh();
    void drawList();
    void drawQuickLists();
    void drawDetail();
    void updateSubmitState();
    void setStatus(const QString& text);
    void saveState(bool afterVerification = false);
    void paste();
    bool isIncluded(const QString& name) const;
    void stopWorkers();

    Setup m_setup;
    qo::medication::MedicationState m_state;
    QStringList m_selected;
    QSet<QString> m_included; // folded names
    QString m_active;
    Json m_research;
    quint64 m_generation = 0;
    bool m_running = false;
    bool m_closed = false;
    bool m_submitted = false;
    QString m_error;
    // Names (case-folded) whose last verification may have reached the relay
    // with no answer: until one of them is verified, no later failure says
    // that nothing was processed.
    QSet<QString> m_inDoubt;
    QString m_tab;
    QString m_status;
    QElapsedTimer m_startedAt;

    std::mutex m_eventsLock;
    std::vector<Event> m_events;
    std::atomic<bool> m_cancel{false};
    std::vector<std::jthread> m_workers;

    ui::ModelStatus* m_model = nullptr;
    QLineEdit* m_entry = nullptr;
    QLabel* m_statusLabel = nullptr;
    QLabel* m_summary = nullptr;
    QLabel* m_countLabel = nullptr;
    QPushButton* m_submit = nullptr;
    QPushButton* m_reverify = nullptr;
    QPushButton* m_copy = nullptr;
    QProgressBar* m_progress = nullptr;
    QVBoxLayout* m_listBox = nullptr;
    QVBoxLayout* m_quickBox = nullptr;
    QVBoxLayout* m_headerBox = nullptr;
    QVBoxLayout* m_detailBox = nullptr;
    std::vector<QPushButton*> m_tabs;
    QTimer* m_poll = nullptr;
};

// The dialog child: reads the initial context from stdin, runs the window
// and exits 0 on submit and on cancel; a broken start (stdin not a JSON
// object, no display) exits non-zero with the reason on stderr.
// The file forms (`memory` false) read `initialPath` and write `resultPath`
// only while storing is allowed.
struct DialogOptions {
    bool memory = true;
    QString statePath;
    QString initialPath;
    QString resultPath;
};
int run_medication_dialog(int argc, char** argv, const DialogOptions& options);

} // namespace qo::ui::medication
