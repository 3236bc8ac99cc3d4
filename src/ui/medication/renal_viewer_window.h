#pragma once
// The dose viewer's window: the drug and site lists, the dose page, the
// sources of the page and the copy and close buttons. It reads the clinical
// rule files at start and reloads them whenever their signature changes.

#include "core/medication/renal_dosing.h"
#include "core/residents/renal_viewer_host.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QTimer;

namespace qo::ui {
class TopmostHold;
}

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::medication {

class DosePanel;

class RenalViewerWindow : public QWidget, public residents::RenalViewerSurface {
    Q_OBJECT
public:
    // Resident: built hidden and kept; closing hides it. OneShot: closing
    // ends it (also the viewer a tray starts on the first open, kept hidden
    // until its show command, where the viewer is not kept ready).
    enum class Mode { OneShot, Resident };

    explicit RenalViewerWindow(Mode mode, const QString& dataPath = {}, QWidget* parent = nullptr);

    // Loads the data and draws the first page. On failure shows the error box
    // "용량표 로드 오류" over the window (or, with `quiet`, writes the error's
    // kind to standard error) and returns false (the caller ends).
    bool start(bool quiet = false);

    // Brings the window up (the resident show action).
    void show_window();
    // Hides a resident window; ends any other.
    void close_window();
    // The control endpoint's side of the window.
    void show_viewer() override;
    bool viewable() const override;
    void destroy_viewer() override;
    // Everything a first show needs, done while hidden: polish, layout, the native window.
    void prepare_hidden();

    // Puts the current copy text on the clipboard.
    void copy_table();
    // One data check: reloads when the files' signature changed.
    void check_data();

    // Current state, for checks.
    QString copy_text() const { return m_copyText; }
    QString drug_key() const;
    QString profile_key() const { return m_profileKey; }
    QComboBox* drug_list() const { return m_drugs; }
    QComboBox* site_list() const { return m_sites; }
    QComboBox* reference_list() const { return m_references; }
    DosePanel* panel() const { return m_panel; }
    QString copy_status() const;
    QString kind_text() const;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildLayout();
    void fillDrugs(const QString& keepKey);
    void refresh();
    void refreshReferences();
    void openReference();
    void placeOnScreen();

    Mode m_mode;
    QString m_dataPath;
    Json m_data;
    qo::medication::SourceSignature m_signature{};
    QString m_copyText;
    QString m_profileKey;
    QList<qo::medication::PageReference> m_pageReferences;
    QComboBox* m_drugs = nullptr;
    QComboBox* m_sites = nullptr;
    QComboBox* m_references = nullptr;
    QLabel* m_review = nullptr;
    QLabel* m_kind = nullptr;
    QLabel* m_status = nullptr;
    hub::Button* m_open = nullptr;
    hub::Button* m_copy = nullptr;
    DosePanel* m_panel = nullptr;
    QTimer* m_poll = nullptr;
    TopmostHold* m_topmost = nullptr;
    bool m_closing = false;
};

} // namespace qo::ui::medication
