#pragma once
// The history window's list: an item model over the shown entries that
// hands its view one page of rows at a time (canFetchMore/fetchMore), and
// the delegate that paints each row as a card. Painting costs the same for
// 50 or 50,000 entries: only the rows in view are drawn.

#include "ui/history/history_model.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <optional>
#include <vector>

namespace qo::ui::history {

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PreviewRole = Qt::UserRole + 1, // the card's preview text
        SelectedRole,
    };

    explicit HistoryListModel(QObject* parent = nullptr);

    // New entries (kept by the caller until the next reset): the first page only.
    void reset(const std::vector<HistoryEntry>* entries, int pageSize, int previewChars);
    // Adds pages until `row` exists; false when it is past the entries.
    bool fetch_through(int row);
    void set_selected_row(std::optional<int> row);
    std::optional<int> selected_row() const { return m_selected; }
    const HistoryEntry* entry(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    int total() const { return m_entries ? static_cast<int>(m_entries->size()) : 0; }

    const std::vector<HistoryEntry>* m_entries = nullptr;
    std::vector<QString> m_previews; // one per fetched row
    int m_pageSize = DEFAULT_PAGE_SIZE;
    int m_previewChars = 110;
    std::optional<int> m_selected;
};

// One card: the source badge, a notice badge, the friendly time, two lines
// of preview and the provenance line, on a bordered fill that shows hover
// and selection.
class HistoryCardDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int MARGIN = 10; // from the list's sides
    static constexpr int GAP = 9;     // above each card

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The card's colours for a selection and hover state.
    static QColor fill(bool selected, bool hover);
    static QColor edge(bool selected, bool hover);
};

} // namespace qo::ui::history
