#pragma once
// The "AI 모델" card: one button per offered model; choosing one writes it
// with the model writer (api → model in config.yaml) and tells the tray to
// reload. The card follows a model changed by another process through its
// tracked control.

#include "ui/settings/page_host.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qo::ui::settings {

class ModelCard : public QObject {
    Q_OBJECT
public:
    ModelCard(PageHost& host, QWidget* parent, QVBoxLayout* layout);

    void choose(const QString& model);
    // A new applied model (a save, or another process's change).
    void set_applied(const QString& model);

    QString applied() const { return m_applied; }
    std::optional<QString> saving() const { return m_saving; }
    QPushButton* model_button(const QString& id) const;
    QLabel* note() const { return m_note; }

private:
    void paint();
    void set_note(const QString& text, const char* colour);

    PageHost& m_host;
    QString m_applied;
    QString m_lastSeen;
    std::optional<QString> m_saving;
    QList<QPair<QString, QPushButton*>> m_buttons;
    QLabel* m_note = nullptr;
    std::shared_ptr<Json> m_tracked = std::make_shared<Json>();
};

} // namespace qo::ui::settings
