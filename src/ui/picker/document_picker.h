#pragma once
// The document picker: one fixed window listing every document action as a
// row; one click starts it. A reorder mode lets the user move rows with the
// arrows or by dragging the grip and save the order. The window runs once and
// returns its choice (one-shot), or stays built and hidden between shows for
// a host that calls prepare() before each show and receives the choice
// through its completion handler (resident).

#include "core/documents/document_catalog.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QScrollArea;
class QVBoxLayout;
#include <QFrame>

namespace qo::ui {
class ModelStatus;
}
namespace qo::ui::hub {
class Button;
}

namespace qo::ui::picker {

class RoundedRow;
class Badge;

inline constexpr int ORDER_ROW_HEIGHT = 38;
inline constexpr int ORDER_ROW_GAP = 4;
inline constexpr int DRAG_GHOST_HEIGHT = 40;
inline constexpr int DRAG_GHOST_INSET = 6;
inline constexpr int PICKER_WIDTH = 880;
inline constexpr int PICKER_HEIGHT = 750;

// The layout of a drag preview: every row index but the source, in order, with
// the placeholder (-1) inserted at `target`. Empty for no rows.
std::vector<int> drag_preview_slots(int count, int source, int target);

class DocumentPicker : public QWidget {
    Q_OBJECT
public:
    struct Setup {
        std::optional<QString> resultPath; // one-shot: where the choice goes (else standard output)
        std::optional<QString> orderFile;  // none: default order, a saved order lives only in the window
        documents::PurposeSource purposes = documents::prompt_library_purposes();
        QString baseDir;                   // config.yaml for the model strip (the base directory when empty)
        // Resident: receives the chosen key, or nothing when the session ended without one.
        std::function<void(const std::optional<QString>&)> complete;
    };

    explicit DocumentPicker(Setup setup, QWidget* parent = nullptr);
    ~DocumentPicker() override;

    // Before each resident show: leaves reorder mode unsaved, reloads the
    // order (re-rendering only when it changed) and refreshes the model strip.
    void prepare();
    // "닫기", the close box and Escape outside reorder mode.
    void close_picker();
    void choose_mode(const QString& modeKey);

    // Reorder mode.
    void start_edit();
    void finish_edit(bool saved);
    void save_order();
    void cancel_edit();
    void reset_order();
    void move_row(int index, int delta);

    // Dragging, in screen coordinates.
    void begin_drag(int index, const QPoint& globalPos);
    void drag_motion(const QPoint& globalPos);
    void drag_release();
    std::optional<int> drag_target_index(int globalY) const;
    int clamp_drag_ghost_y(int globalY) const;

    // Read back by the host and the tests.
    const documents::DocumentOptions& options() const { return m_options; }
    bool editing() const { return m_editing; }
    std::optional<int> selected_index() const { return m_selectedIndex; }
    bool dragging() const { return m_dragIndex.has_value(); }
    QString title_text() const;
    QString subtitle_text() const;
    RoundedRow* row(int index) const;
    Badge* row_badge(int index) const;
    hub::Button* row_arrow(int index, bool up) const;
    hub::Button* button(const QString& text) const;
    QWidget* row_area() const { return m_rowArea; }
    QScrollArea* scroll_area() const { return m_scroll; }
    QWidget* drag_ghost() const { return m_ghost; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct RenderedRow {
        RoundedRow* outer = nullptr;
        Badge* badge = nullptr;
        hub::Button* up = nullptr;
        hub::Button* down = nullptr;
        QString key;
    };

    void buildWindow();
    void renderRows(std::optional<int> focusIndex = std::nullopt);
    RenderedRow makeRow(int index, const documents::DocumentOption& option);
    void repaintSelection();
    void applyLook(int index, bool hovered);
    int rowIndexOf(QObject* object) const;
    void clearDrag();
    void applyPreview();
    void setSubtitle(const QString& text);
    void finishSession(const std::optional<QString>& key);

    Setup m_setup;
    documents::DocumentOptions m_options;
    documents::DocumentOptions m_originalOptions;
    bool m_editing = false;
    std::optional<int> m_selectedIndex;
    std::optional<int> m_dragIndex;
    std::optional<int> m_dragTarget;
    int m_dragPointerOffsetY = 0;
    std::vector<RenderedRow> m_rows;
    bool m_finished = false;

    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    hub::Button* m_closeButton = nullptr;
    hub::Button* m_orderButton = nullptr;
    ModelStatus* m_modelStatus = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_rowArea = nullptr;
    QVBoxLayout* m_rowLayout = nullptr;
    QWidget* m_normalFooter = nullptr;
    QWidget* m_orderFooter = nullptr;
    QList<hub::Button*> m_footerButtons;
    QPointer<QFrame> m_ghost;
    QPointer<QFrame> m_placeholder;
};

} // namespace qo::ui::picker
