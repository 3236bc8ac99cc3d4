#pragma once
// The assistant window's previous-work side: the picker it opens, the import
// of a job's photos and answer as test material, and the two answers kept
// per prompt entry ("기존 답변", the saved one, and "새로 생성한 답변", made
// with the prompt in force), each with the notices shown beside it. The
// signatures tell the clinician when the input or the settings moved on
// since an answer was taken.

#include "core/assistant/photo_copies.h"
#include "core/assistant/previous_work_reader.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace qo::ui::hub {
class Button;
}

namespace qo::ui::assistant {

class PromptAssistantDialog;
class PreviousWorkDialog;

using qo::assistant::PREVIOUS_WORK_PREFIX;

class PreviousWorkPart : public QObject {
    Q_OBJECT
public:
    static constexpr const char* RECORD = "record";
    static constexpr const char* GENERATED = "generated";

    // The questions/warnings shown beside an answer, and the answer they were made for.
    struct Notices {
        QStringList list;
        QString text;
    };

    explicit PreviousWorkPart(PromptAssistantDialog& window);

    // The source line goes first into the source card, the tab bar first into the output card.
    void build(QVBoxLayout* sourceCard, QVBoxLayout* outputCard);
    // Forgets everything (window built or reset).
    void init();
    // Opens the picker, or raises it.
    void open();
    // Replaces the window's inputs with the job; false when refused or declined.
    bool import_work(const qo::assistant::PreviousWork& work);
    void remember_output();
    void select_output(const QString& tab);
    void record_generated(const QString& text, const QStringList& notices);
    void save_mode_outputs(const QString& modeKey);
    void load_mode_outputs(const QString& modeKey);
    // The notices kept for the answer on the current tab.
    Notices current_notices() const { return m_notices.value(m_tab); }
    void update_controls();

    std::optional<QString> input_signature() const;
    std::optional<QString> output_context_signature() const;

    // State for tests.
    const std::optional<qo::assistant::PreviousWork>& loaded() const { return m_loaded; }
    QString tab() const { return m_tab; }
    QString buffer(const QString& tab) const { return m_buffers.value(tab); }
    QString source_line() const;
    QString provenance() const;
    bool tabs_visible() const;
    hub::Button* tab_button(const QString& tab) const;

private:
    struct ModeOutputs {
        QMap<QString, QString> buffers;
        QString tab;
        std::optional<QString> generatedSignature;
        QString generatedModel;
        QMap<QString, Notices> notices;
    };

    QStringList write_temporaries(const QList<QByteArray>& images) const;
    QString capture_model() const;

    PromptAssistantDialog& w;
    std::optional<qo::assistant::PreviousWork> m_loaded;
    std::optional<QString> m_workSignature;
    QMap<QString, QString> m_buffers;
    QMap<QString, Notices> m_notices;
    QString m_tab = QString::fromLatin1(RECORD);
    std::optional<QString> m_generatedSignature;
    QString m_generatedModel;
    QMap<QString, ModeOutputs> m_modes;
    QPointer<PreviousWorkDialog> m_picker;

    QLabel* m_sourceLine = nullptr;
    QWidget* m_bar = nullptr;
    hub::Button* m_recordTab = nullptr;
    hub::Button* m_generatedTab = nullptr;
    QLabel* m_provenance = nullptr;
};

} // namespace qo::ui::assistant
