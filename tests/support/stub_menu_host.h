#pragma once
// A tray menu host given as data, for the menu and its view: the commands
// it offers, the states it reads (a failing one throws) and the model
// chosen; what ran is recorded in order.

#include "core/tray/tray_menu.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <stdexcept>

namespace qo::test {

class StubMenuHost : public tray::TrayMenuHost {
public:
    QList<tray::MenuCommand> offered;
    QMap<tray::TrayState, bool> states; // absent: false
    QList<tray::TrayState> failing;
    QString model;
    QList<tray::MenuCommand> ran;
    QStringList chosenModels;

    bool offers(tray::MenuCommand command) const override { return offered.contains(command); }
    void run(tray::MenuCommand command) override { ran << command; }
    void select_model(const QString& modelId) override { chosenModels << modelId; }
    bool state(tray::TrayState which) const override
    {
        if (failing.contains(which))
            throw std::runtime_error("state unavailable");
        return states.value(which);
    }
    QString current_model() const override { return model; }
};

} // namespace qo::test
