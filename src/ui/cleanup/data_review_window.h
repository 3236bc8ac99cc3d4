#pragma once
// The data review window of the cleanup process: the four groups of stored
// data with their file counts, a list of every file a group would move, the
// closing of the installed program before a last review, one final question,
// and the move of the confirmed groups to the Trash. Everything is kept
// unless its box is ticked. Tasks run one at a time on a worker thread; the
// window takes their results every 100 ms on its own thread.

#include "core/cleanup/app_cleanup.h"
#include "core/cleanup/data_cleanup.h"
#include "utils/json.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QGridLayout;

namespace qo::ui::cleanup {

// A read-only list in its own window ("목록 보기", "정리 결과").
class ListWindow : public QWidget {
    Q_OBJECT
public:
    ListWindow(const QString& title, const QStringList& lines, QWidget* parent = nullptr);
    QString text() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPlainTextEdit* m_text;
};

class DataCleanupDialog : public QWidget {
    Q_OBJECT
public:
    // Asks the final yes/no question over the window; No is the default.
    using Asker = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

    DataCleanupDialog(const qo::settings::Settings& config, const QString& sourceApp, const qo::cleanup::InventoryPlaces& places = {},
                      QWidget* parent = nullptr);
    ~DataCleanupDialog() override;

    void set_asker(Asker asker) { m_asker = std::move(asker); }
    void set_stop_timings(const qo::cleanup::StopTimings& timings) { m_timings = timings; }

    // The buttons' operations.
    void refresh();
    void show_list(const QString& key);
    void confirm_local();
    // Closes unless a task runs; true when the window closed.
    bool close_window();

    bool busy() const { return m_busy; }
    QString status_text() const;
    QCheckBox* group_box(const QString& key) const { return m_boxes.value(key); }
    QPushButton* button(const QString& text) const;
    const QList<qo::cleanup::Group>& groups() const { return m_groups; }
    // The list windows opened so far (newest last).
    QList<ListWindow*> list_windows() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // What a task hands back: a value or the error text.
    using Value = std::variant<std::monostate, QList<qo::cleanup::Group>, QList<qo::cleanup::TrashRow>>;
    struct Outcome {
        Value value;
        QString error;
    };
    using Step = std::function<void(const Value&)>;

    void run_task(std::function<Value()> work, Step then);
    void poll();
    void set_controls(bool enabled);
    void rebuild_groups();
    void set_status(const QString& text);
    void final_local(const QList<qo::cleanup::Group>& fresh);
    QStringList chosen_keys() const;
    QString question_text(const QList<qo::cleanup::Group>& fresh, const QStringList& chosen) const;

    qo::settings::Settings m_config;
    QString m_sourceApp;
    qo::cleanup::InventoryPlaces m_places;
    qo::cleanup::StopTimings m_timings;
    Asker m_asker;

    QList<qo::cleanup::Group> m_groups;
    QMap<QString, QCheckBox*> m_boxes;
    QList<QWidget*> m_controls;
    bool m_busy = false;

    QWidget* m_groupBody = nullptr;
    QGridLayout* m_groupGrid = nullptr;
    QLabel* m_status = nullptr;
    QTimer* m_poll = nullptr;
    QList<QPointer<ListWindow>> m_lists;

    std::thread m_worker;
    std::mutex m_lock;
    std::optional<Outcome> m_outcome;
    Step m_then;
};

// The cleanup process: validates the prefix (exit 1 with the message on
// stderr when it is not this program's), reads config.yaml, runs the window
// until it closes, exit 0.
int run_data_cleanup(int& argc, char** argv, const QString& sourceApp);

} // namespace qo::ui::cleanup
