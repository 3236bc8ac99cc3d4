/*
 * Brings a picked earlier job into the assistant window and keeps its stored answer apart from a
 * newly generated one. import_work() replaces the window's input and starts the record buffer;
 * record_generated() adds the second buffer, and select_output() swaps the two through the
 * window's single output editor. The text on screen is the live copy of the current tab, so
 * remember_output() must store it before the tab changes. Hashes taken at import and at generation
 * let update_controls() tell whether input or settings have changed since. build() has to run
 * first, as the other methods use its widgets.
 */
#include "ui/assistant/previous_work_part.h"

#include "ui/assistant/assistant_material.h"
#include "ui/assistant/assistant_window.h"
#include "ui/assistant/assistant_workspace.h"
#include "ui/assistant/previous_work_dialog.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/hub_theme.h"
#include "utils/app_identity.h"
#include "utils/model_catalog.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryFile>
#include <QVBoxLayout>

namespace qo::ui::assistant {

using namespace qo::ui::hub;
namespace qa = qo::assistant;

namespace {

const QString kPickerTitle = QStringLiteral("이전 작업 불러오기");

QLabel* smallText(QWidget* parent, const char* color)
{
    auto* l = new QLabel(parent);
    l->setFont(hub::font(9));
    l->setWordWrap(true);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, qcolor(color));
    l->setPalette(p);
    return l;
}

} // namespace

// Becomes a child of the window it refers to, so Qt deletes it together with that window and the
// reference holds for its lifetime.
PreviousWorkPart::PreviousWorkPart(PromptAssistantDialog& window) : QObject(&window), w(window) {}

// Both additions go to the top of their cards and start hidden; update_controls() shows them once
// there is a loaded job or an output buffer.
void PreviousWorkPart::build(QVBoxLayout* sourceCard, QVBoxLayout* outputCard)
{
    m_sourceLine = smallText(sourceCard->parentWidget(), PURPLE);
    m_sourceLine->setObjectName(QStringLiteral("previousWorkSource"));
    m_sourceLine->setMinimumWidth(120);
    m_sourceLine->hide();
    sourceCard->insertWidget(0, m_sourceLine);

    m_bar = new QWidget(outputCard->parentWidget());
    m_bar->setAutoFillBackground(true);
    QPalette white = m_bar->palette();
    white.setColor(QPalette::Window, qcolor(WHITE));
    m_bar->setPalette(white);
    auto* v = new QVBoxLayout(m_bar);
    v->setContentsMargins(0, 0, 0, 4);
    auto* tabs = new QHBoxLayout;
    tabs->setSpacing(6);
    m_recordTab = new Button(QStringLiteral("기존 답변"), m_bar, QStringLiteral("HubPlain.TButton"));
    m_generatedTab = new Button(QStringLiteral("새로 생성한 답변"), m_bar, QStringLiteral("HubPlain.TButton"));
    m_recordTab->setObjectName(QStringLiteral("outputTabRecord"));
    m_generatedTab->setObjectName(QStringLiteral("outputTabGenerated"));
    connect(m_recordTab, &QPushButton::clicked, this, [this] { select_output(QString::fromLatin1(RECORD)); });
    connect(m_generatedTab, &QPushButton::clicked, this, [this] { select_output(QString::fromLatin1(GENERATED)); });
    tabs->addWidget(m_recordTab);
    tabs->addWidget(m_generatedTab);
    tabs->addStretch(1);
    v->addLayout(tabs);
    m_provenance = smallText(m_bar, MUTED);
    m_provenance->setObjectName(QStringLiteral("outputProvenance"));
    m_provenance->setMinimumWidth(150);
    v->addWidget(m_provenance);
    m_bar->hide();
    outputCard->insertWidget(0, m_bar);
    init();
}

// Forgets the loaded job, its buffers and the outputs saved per mode. No widget is touched, so the
// screen follows only at the next update_controls().
void PreviousWorkPart::init()
{
    m_loaded.reset();
    m_workSignature.reset();
    m_buffers.clear();
    m_notices.clear();
    m_tab = QString::fromLatin1(RECORD);
    m_generatedSignature.reset();
    m_generatedModel.clear();
    m_modes.clear();
}

void PreviousWorkPart::open()
{
    if (w.m_busy || w.m_timedOut)
        return;
    if (m_picker) {
        m_picker->raise();
        m_picker->activateWindow();
        return;
    }
    std::shared_ptr<qa::PreviousWorkReader> reader;
    std::vector<jobs::HistoryEntry> entries;
    // The history is read before the picker exists, so a failure is reported over the assistant
    // window and no empty dialog opens.
    try {
        reader = std::make_shared<qa::PreviousWorkReader>(w.m_config);
        entries = reader->entries();
    } catch (const std::exception& error) {
        w.message(int(QMessageBox::Warning), QString::fromUtf8(error.what()), false, kPickerTitle);
        return;
    }
    m_picker = new PreviousWorkDialog(&w, std::move(reader), std::move(entries),
                                      [this](const qa::PreviousWork& work) { return import_work(work); }, w.m_modeId);
    m_picker->show();
    m_picker->raise();
    m_picker->activateWindow();
}

// Hashes the source text followed by the digest of each attachment in list order, so editing the
// text or adding, removing or reordering different photos changes the result. If one digest can't
// be had there is no signature at all, rather than one covering part of the input.
std::optional<QString> PreviousWorkPart::input_signature() const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(w.m_sourceText->text().toUtf8());
    for (const QString& path : w.m_attachments->paths()) {
        const auto digest = w.m_attachments->digests().digest(path);
        if (!digest)
            return std::nullopt;
        hash.addData(*digest);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Extends the input signature with what else shapes an answer: mode, model, both working prompts
// and the context.
std::optional<QString> PreviousWorkPart::output_context_signature() const
{
    const auto input = input_signature();
    if (!input)
        return std::nullopt;
    json::DumpOptions options;
    options.ensureAscii = false;
    // Sorted keys make equal contexts serialise to equal bytes, whatever order their keys were
    // added in.
    options.sortKeys = true;
    QByteArray data;
    for (const QString& part : {*input, w.m_modeId, capture_model(), w.m_workingSystem, w.m_workingUser}) {
        // The zero byte after each part keeps neighbours apart: "ab" then "c" would otherwise hash
        // like "a" then "bc".
        data += part.toUtf8();
        data += '\0';
    }
    data += json::dumpsBytes(w.m_context, options);
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QString PreviousWorkPart::capture_model() const { return w.m_config.current_model(); }

// Writes one file per image, in the same order, and returns the paths. It is all or nothing: on
// failure the files written so far are deleted and the exception goes on to the caller. On success
// the files belong to the caller.
QStringList PreviousWorkPart::write_temporaries(const QList<QByteArray>& images) const
{
    QStringList written;
    try {
        for (const QByteArray& bytes : images) {
            QTemporaryFile file(qa::photo_copy_template(PREVIOUS_WORK_PREFIX));
            // The file object dies at the end of each pass and would take the file with it.
            file.setAutoRemove(false);
            if (!file.open())
                throw std::runtime_error(file.errorString().toStdString());
            // Recorded before anything is written, so the cleanup below also removes a file whose
            // write fails halfway.
            written << file.fileName();
            // Patient photos: readable by the owner alone.
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            // A full disk can show up as a short write or only when buffered data is flushed, so
            // both are checked.
            if (file.write(bytes) != bytes.size() || !file.flush())
                throw std::runtime_error(
                    QStringLiteral("사진을 임시 파일로 저장하지 못했습니다: %1").arg(file.errorString()).toStdString());
            file.close();
        }
    } catch (...) {
        // By now unwinding has destroyed the file object and closed its handle, so the partly
        // written file can be removed too.
        for (const QString& path : written)
            QFile::remove(path);
        throw;
    }
    return written;
}

// Returns true once the window has taken the job. False, when the window is locked or the user
// declines, keeps the picker open; exceptions from writing the photos travel up to the picker,
// which shows them.
bool PreviousWorkPart::import_work(const qa::PreviousWork& work)
{
    if (w.m_busy || w.m_timedOut)
        return false;
    // Text made only of white space doesn't count as input, so an effectively empty window is
    // replaced without a question unless the job is of another kind.
    const bool hasInput = w.m_attachments->count() > 0 || !w.m_sourceText->text().trimmed().isEmpty()
                          || !w.m_rounds.isEmpty() || !w.m_expectedOutput->text().trimmed().isEmpty()
                          || !w.m_instruction->text().trimmed().isEmpty();
    // A job without a mode key is not treated as a different kind.
    const bool otherKind = !work.mode_key.isEmpty() && work.mode_key != w.m_modeId;
    if (hasInput || otherKind) {
        QStringList lines{QStringLiteral("선택한 작업의 사진과 답변을 불러올까요?")};
        if (hasInput)
            lines << QStringLiteral("현재 사진·원문·답변·수정 요청·시험 결과가 교체됩니다.");
        if (otherKind)
            lines << QStringLiteral("작업 종류: %1 · 현재 수정 범위는 유지됩니다.").arg(work.mode_name);
        w.m_lastMessage = lines.join(QLatin1Char('\n'));
        // The question belongs over the picker while that is open, since the picker is modal over
        // the window.
        QWidget* over = m_picker ? static_cast<QWidget*>(m_picker) : static_cast<QWidget*>(&w);
        QMessageBox box(QMessageBox::Question, identity::window_title(kPickerTitle), w.m_lastMessage,
                        QMessageBox::Yes | QMessageBox::No, over);
        box.setWindowModality(Qt::WindowModal);
        if (box.exec() != QMessageBox::Yes)
            return false;
    }
    // The photos are written before anything in the window is cleared: if this throws, the current
    // input is still intact.
    const QStringList staged = write_temporaries(work.images);

    if (w.m_preview)
        w.m_preview->close();
    w.clear_revision_state();
    w.m_attachments->clear();
    for (const QString& path : staged)
        w.m_attachments->append(path, true);
    for (WorkspaceText* box : {w.m_sourceText, w.m_instruction})
        w.set_text(box, QString());
    // Inputs and outputs saved for other modes belong to the work being replaced; switching modes
    // later would bring them back.
    w.m_modeInputs.clear();
    m_modes.clear();

    m_loaded = work;
    // Must follow the new attachments and the emptied source text, because it hashes what the
    // window holds now. Taken earlier, it would mark the input as changed right after the import.
    m_workSignature = input_signature();
    // Only the record buffer exists at first, which keeps the tab for generated answers disabled
    // until record_generated() adds its buffer.
    m_buffers = {{QString::fromLatin1(RECORD), work.answer}};
    m_notices.clear();
    m_tab = QString::fromLatin1(RECORD);
    m_generatedSignature.reset();
    m_generatedModel.clear();
    w.set_text(w.m_expectedOutput, work.answer);
    w.untick_approval();
    w.m_outputNotices.clear();
    w.m_outputNoticeText.clear();
    w.update_photo_count();
    w.sync_action_states();
    w.set_status(QStringLiteral("이전 작업의 사진 %1장과 답변을 불러왔습니다. 바꿀 점을 입력하세요.").arg(staged.size()));
    return true;
}

// Copies the editor's text and notices into the current tab's buffer. Without buffers no job's
// outputs are being tracked, and writing one here would make the tab bar appear.
void PreviousWorkPart::remember_output()
{
    if (m_buffers.isEmpty())
        return;
    m_buffers[m_tab] = w.m_expectedOutput->text();
    m_notices[m_tab] = Notices{w.m_outputNotices, w.m_outputNoticeText};
}

void PreviousWorkPart::select_output(const QString& tab)
{
    // Choosing the current tab again stops here, so it doesn't cost the user the approval tick or
    // the evaluation.
    if (w.m_busy || w.m_timedOut || !m_buffers.contains(tab) || tab == m_tab)
        return;
    // Has to precede the change of m_tab, or the edits on screen would be stored under the tab
    // being opened.
    remember_output();
    m_tab = tab;
    w.set_text(w.m_expectedOutput, m_buffers.value(tab));
    // Approval and evaluation were given for the text that has just been replaced.
    w.untick_approval();
    w.clear_evaluation();
    const Notices notices = m_notices.value(tab);
    w.m_outputNotices = notices.list;
    w.m_outputNoticeText = notices.text;
    w.sync_action_states();
}

// Stores a new answer next to the record and makes it the current tab; without a loaded job it
// does nothing. Call it before putting the new text in the editor: remember_output() saves what
// the editor holds under the old tab, and would otherwise overwrite the record with the new
// answer. The editor itself is not changed here.
void PreviousWorkPart::record_generated(const QString& text, const QStringList& notices)
{
    if (!m_loaded)
        return;
    remember_output();
    const QString generated = QString::fromLatin1(GENERATED);
    m_buffers[generated] = text;
    m_notices[generated] = Notices{notices, text.trimmed()};
    m_tab = generated;
    // Fixes the input and settings as they stand at this call; update_controls() compares later
    // states against it.
    m_generatedSignature = output_context_signature();
    m_generatedModel = capture_model();
}

// Stores the live edits first, then keeps buffers, tab, signature, model and notices together, so
// a later load restores a matching set.
void PreviousWorkPart::save_mode_outputs(const QString& modeKey)
{
    remember_output();
    m_modes[modeKey] = ModeOutputs{m_buffers, m_tab, m_generatedSignature, m_generatedModel, m_notices};
}

// Replaces the current outputs without saving them, so save_mode_outputs() for the old mode comes
// first. A mode with nothing saved gets empty buffers and the record tab, which hides the bar. The
// loaded job and its input signature are shared by the modes and stay as they are.
void PreviousWorkPart::load_mode_outputs(const QString& modeKey)
{
    const ModeOutputs saved = m_modes.value(modeKey);
    m_buffers = saved.buffers;
    m_tab = saved.tab.isEmpty() ? QString::fromLatin1(RECORD) : saved.tab;
    m_generatedSignature = saved.generatedSignature;
    m_generatedModel = saved.generatedModel;
    m_notices = saved.notices;
}

// Derives labels, visibility and enabled states afresh from the current state, so it can be called
// after any change. With a job loaded it hashes the input again.
void PreviousWorkPart::update_controls()
{
    const bool locked = w.m_busy || w.m_timedOut;
    w.m_previousWork->setEnabled(!locked);
    const std::optional<QString> now = m_loaded ? input_signature() : std::nullopt;
    // If a photo's digest can no longer be computed, the missing signature differs from the stored
    // one and the input counts as changed.
    const bool inputChanged = m_loaded && now != m_workSignature;
    if (m_loaded) {
        QString line = m_loaded->timestamp + QStringLiteral(" · ") + m_loaded->mode_name;
        if (inputChanged)
            line += QStringLiteral(" · 입력 변경됨");
        line += QStringLiteral("\n당시 모델: ")
                + (m_loaded->model.isEmpty() ? QStringLiteral("기록 없음") : models::display_model(m_loaded->model));
        m_sourceLine->setText(line);
    }
    m_sourceLine->setVisible(m_loaded.has_value());
    if (m_buffers.isEmpty()) {
        m_bar->hide();
        return;
    }
    m_bar->show();
    const QString generated = QString::fromLatin1(GENERATED);
    for (auto [button, tab] : {std::pair{m_recordTab, QString::fromLatin1(RECORD)}, std::pair{m_generatedTab, generated}}) {
        // A tab needs a buffer to be clickable: right after an import only the record tab is
        // enabled, and during a busy or timed-out state neither is.
        button->setEnabled(m_buffers.contains(tab) && !locked);
        button->set_style(tab == m_tab ? QStringLiteral("HubPrimary.TButton") : QStringLiteral("HubPlain.TButton"));
    }
    QString line;
    if (m_tab == generated) {
        line = QStringLiteral("새로 생성한 답변 · ") + models::display_model(m_generatedModel);
        // Two missing signatures compare equal, so the second test is needed to keep an answer
        // without a signature from passing as up to date.
        if (output_context_signature() != m_generatedSignature || !m_generatedSignature)
            line += QStringLiteral(" · 현재 입력·설정과 다름");
    } else {
        line = QStringLiteral("기존 답변 · AI 재실행 없음");
        // Compares the live editor text with the imported answer, so undoing the edits by hand
        // removes the mark again.
        if (m_loaded && w.m_expectedOutput->text() != m_loaded->answer)
            line += QStringLiteral(" · 편집됨");
        if (inputChanged)
            line += QStringLiteral(" · 입력 변경 전 참고 답변");
    }
    m_provenance->setText(line);
}

// isHidden() reflects the widget's own show or hide state; isVisible() would also be false while
// the window itself isn't on screen. A hidden line may still hold old text, hence the empty
// result.
QString PreviousWorkPart::source_line() const { return m_sourceLine->isHidden() ? QString() : m_sourceLine->text(); }
QString PreviousWorkPart::provenance() const { return m_provenance->text(); }
bool PreviousWorkPart::tabs_visible() const { return !m_bar->isHidden(); }
// A name other than the generated tab's gives the record tab, so the result is not null once
// build() has run.
hub::Button* PreviousWorkPart::tab_button(const QString& tab) const
{
    return tab == QLatin1String(GENERATED) ? m_generatedTab : m_recordTab;
}

} // namespace qo::ui::assistant
