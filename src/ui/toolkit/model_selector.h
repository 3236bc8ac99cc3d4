#pragma once
// The one-line strip that tells the user which AI model a window's work will
// use and where to change it. It only reads the setting: when its window is
// activated, and once more when a paused strip is resumed.

#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QGridLayout;
class QLabel;

namespace qo::ui {

class ModelStatus : public QFrame {
    Q_OBJECT
public:
    using ChangeHandler = std::function<void(const QString& model)>;

    // Without `currentModel` the strip starts with the model of config.yaml in
    // `baseDir` (the program's base directory when empty). `assistant` is the
    // prompt assistant's wording, `currentTheme` the hub look.
    explicit ModelStatus(QWidget* parent = nullptr, std::optional<QString> currentModel = std::nullopt,
                         ChangeHandler onChange = {}, bool assistant = false, bool currentTheme = false,
                         const QString& baseDir = {});
    ~ModelStatus() override;

    // Re-reads the setting; true when the shown model changed.
    bool refresh();
    void update_note();
    // Pausing keeps the model shown; resuming re-reads once the loop is idle.
    void set_enabled(bool enabled);

    QString active() const { return m_active; }
    bool enabled() const { return m_enabled; }
    QString note() const;
    QString hint() const;
    // True while the hint stands under the note.
    bool wrapped() const { return m_wrapped; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void watchWindow();
    void placeHint();

    ChangeHandler m_onChange;
    bool m_assistant;
    QString m_baseDir;
    QString m_active;
    bool m_enabled = true;
    bool m_refreshPending = false;
    bool m_wrapped = false;
    QLabel* m_note;
    QLabel* m_hint;
    QGridLayout* m_grid;
    QPointer<QWidget> m_window;
};

} // namespace qo::ui
