#pragma once
// The picker of an earlier capture for the assistant: a searchable list of
// the jobs in the extraction history (each work record once), the chosen
// job's delivered answer, and "사진과 답변 불러오기". Modal over the
// assistant window; it closes once the window took the job.

#include "core/assistant/previous_work_reader.h"

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::assistant {

class WorkspaceText;

// Rows "timestamp · mode name · N장" over the entries a filter lets through.
class PreviousWorkListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;
    void reset(const std::vector<jobs::HistoryEntry>* entries);
    // The case-folded term must occur in "timestamp mode-name", case-folded.
    void filter(const QString& text);
    const jobs::HistoryEntry* entry(int row) const;
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    const std::vector<jobs::HistoryEntry>* m_entries = nullptr;
    std::vector<QString> m_haystacks; // built on the first search
    std::vector<int> m_rows;          // entry indexes shown
};

class PreviousWorkDialog : public QDialog {
    Q_OBJECT
public:
    using OnLoad = std::function<bool(const qo::assistant::PreviousWork&)>;
    // `entries` were read by the opener through `reader` (a failure there is
    // the opener's to show).
    PreviousWorkDialog(QWidget* parent, std::shared_ptr<qo::assistant::PreviousWorkReader> reader,
                       std::vector<jobs::HistoryEntry> entries, OnLoad onLoad, QString currentMode);
    ~PreviousWorkDialog() override;

    void set_search(const QString& text);
    void select_row(int row);
    // Loads the selected job; the dialog closes when the window took it.
    void load_selected();

    // State for tests.
    int row_count() const;
    QString row_text(int row) const;
    QString caption() const;
    QString meta() const;
    QString answer() const;
    QString warning() const;
    bool can_load() const;
    QString last_error() const { return m_lastError; }

protected:
    void done(int result) override;

private:
    void show_selection();

    std::shared_ptr<qo::assistant::PreviousWorkReader> m_reader;
    std::vector<jobs::HistoryEntry> m_entries;
    OnLoad m_onLoad;
    QString m_currentMode;
    QString m_lastError;
    QPointer<QWidget> m_previousFocus;
    PreviousWorkListModel* m_model = nullptr;
    QLineEdit* m_search = nullptr;
    QListView* m_list = nullptr;
    QLabel* m_caption = nullptr;
    QLabel* m_meta = nullptr;
    WorkspaceText* m_answer = nullptr;
    QLabel* m_warning = nullptr;
    hub::Button* m_load = nullptr;
};

} // namespace qo::ui::assistant
