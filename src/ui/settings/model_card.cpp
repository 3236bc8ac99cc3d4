/*
 * Shows one button per model and saves a choice in the background. choose() marks the model as
 * being saved, runs the write and the tray's reload as a job, then reads the model back and shows
 * that value. A change made elsewhere arrives through the tracked control and set_applied()
 * instead. Both ways end in paint(), which derives the buttons from m_applied and m_saving;
 * m_lastSeen decides whether the note line needs new text.
 */
#include "ui/settings/model_card.h"

#include "ui/settings/page_widgets.h"
#include "utils/model_choice.h"

#include <QPushButton>

namespace qo::ui::settings {

namespace {
QString u(const char* text) { return QString::fromUtf8(text); }
}

ModelCard::ModelCard(PageHost& host, QWidget* parent, QVBoxLayout* layout)
    : QObject(parent)
    , m_host(host)
{
    QVBoxLayout* body = card(parent, layout, u("AI 모델"));
    QWidget* inside = body->parentWidget();
    body->addWidget(label(inside, u("선택하면 자동 저장되며, 다음 작업부터 적용됩니다."), 9, hub::MUTED));
    body->addSpacing(4);
    m_applied = models::read_model();
    m_lastSeen = m_applied;
    for (const models::UserModel& row : models::user_models()) {
        auto* b = button(inside, row.label, [this, id = row.id] { choose(id); });
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        body->addSpacing(1);
        body->addWidget(b);
        body->addSpacing(1);
        m_buttons.append({row.id, b});
    }
    body->addSpacing(6);
    m_note = label(inside, QString(), 9, hub::MUTED);
    body->addWidget(m_note);
    body->addSpacing(4);
    body->addWidget(label(inside,
                          u("화면 분석·문서 작성·저장 검증에 같은 모델을 사용합니다.\n진행 중인 작업은 처음 선택한 모델을 유지합니다."),
                          9, hub::MUTED));
    set_note(u("현재 적용 모델: ") + models::display_model(m_applied), hub::MUTED);
    *m_tracked = Json(m_applied.toStdString());
    // The card never holds an unsaved edit: it reports what the window last
    // gave it, so its own saves never look like one.
    m_host.track_preference({QStringLiteral("model"), [this] { return *m_tracked; },
                             [this](const Json& v) {
                                 *m_tracked = v;
                                 if (v.is_string())
                                     set_applied(QString::fromStdString(v.get<std::string>()));
                             },
                             std::make_shared<Json>(*m_tracked)});
    paint();
}

QPushButton* ModelCard::model_button(const QString& id) const
{
    for (const auto& [key, b] : m_buttons)
        if (key == id)
            return b;
    return nullptr;
}

void ModelCard::set_note(const QString& text, const char* colour)
{
    m_note->setText(text);
    set_label_colour(m_note, colour);
}

// The first matching state wins, so a model that is not enabled shows just that. The previous
// model keeps its selected style until the save has finished, and all buttons are disabled
// meanwhile.
void ModelCard::paint()
{
    for (const auto& [id, b] : m_buttons) {
        const models::UserModel* row = models::find_user_model(id);
        const bool enabled = row && row->enabled;
        QString text = row ? row->label : id;
        if (!enabled)
            text += u(" · 연결 준비 중");
        else if (m_saving && *m_saving == id)
            text += u(" · 저장 중…");
        else if (id == m_applied)
            text += u(" · 적용 중");
        b->setText(text);
        if (auto* hb = qobject_cast<hub::Button*>(b))
            hb->set_style(id == m_applied ? QStringLiteral("HubSelected.TButton") : QStringLiteral("HubNav.TButton"));
        b->setEnabled(enabled && !m_saving);
    }
}

// The note changes only when the model differs from the last one seen, so a refresh that brings
// the same value again leaves a save's success or error message standing.
void ModelCard::set_applied(const QString& model)
{
    m_applied = model;
    if (model != m_lastSeen && !m_saving)
        set_note(u("현재 적용 모델: ") + models::display_model(model), hub::MUTED);
    m_lastSeen = model;
    paint();
}

void ModelCard::choose(const QString& model)
{
    if (m_saving || model == m_applied)
        return;
    m_saving = model;
    paint();
    set_note(models::display_model(model) + u(" 저장 중…"), hub::PURPLE);
    PageHost* host = &m_host;
    const bool started = m_host.job(
        QStringLiteral("models"),
        [model, host]() -> Json {
            models::save_model(model);
            // Reached only if save_model() did not throw, so the reload is requested after the
            // write. A tray that does not answer gives false here, not an error.
            return Json{{"reloaded", host->reload_parent()}};
        },
        [this, model](const Json& value, const QString& error) {
            const QString previous = m_applied;
            // Cleared before set_applied(), whose paint() would otherwise still show the save as
            // running.
            m_saving.reset();
            const QString readBack = models::read_model({}, error.isEmpty() ? model : previous);
            m_lastSeen = readBack; // the note below says what happened
            set_applied(readBack);
            const QString name = models::display_model(m_applied);
            // A failed write is reported first, then a read-back that differs from the choice; the
            // reload result matters only once the choice is known to be in place.
            if (!error.isEmpty())
                set_note(u("저장하지 못했습니다. 현재 모델: ") + name + u("\n다시 선택해 주세요. ") + error, hub::ERROR);
            else if (readBack != model)
                set_note(u("현재 적용 모델: ") + name, hub::MUTED);
            else if (!value.value("reloaded", false))
                set_note(name + u("로 저장되었습니다. 다음 작업부터 적용됩니다.\n트레이 표시를 새로고침하지 못했습니다."), hub::ERROR);
            else
                set_note(name + u("로 저장되었습니다. 다음 작업부터 적용됩니다."), hub::SUCCESS);
        });
    // The callback does not run for a refused job, so the mark is taken back here; left set, it
    // would keep every button disabled.
    if (!started) {
        m_saving.reset();
        paint();
    }
}

} // namespace qo::ui::settings
