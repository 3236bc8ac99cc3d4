#pragma once
// What the assistant window's tests share: the window opened through its
// entry function over a test parent whose host records every call, and the
// AI at the loopback relay, scripted per /v1/ai/generate call.

#include "assistant_relay_replies.h"
#include "core/assistant/prompt_trace.h"
#include "core/assistant_runner/assistant_runner.h"
#include "temp_home.h"
#include "test_server_process.h"
#include "ui/assistant/assistant_window.h"
#include "utils/app_identity.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <memory>

namespace qo::test::assistant_window {

using namespace qo::ui::assistant;
using namespace qo::test::assistant_relay;

inline const QString kRequest = QStringLiteral("Write dates as YYYY-MM-DD");

inline QString writePng(const QString& path, const QColor& color, const QSize& size = QSize(40, 30))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG"))
        qFatal("could not write %s", qPrintable(path));
    return path;
}

struct Recorder {
    QList<QStringList> applied;                 // plain revisions: mode, system, user
    QList<assistant::PromptRevision> revisions; // modular ones, whole
    int closed = 0;
    QString refusal;
    bool selection = false; // the opener has an item selection to go back to
    int backs = 0;
};

// The opener: records into a Recorder, refuses with its refusal and hands
// out the given files (the file dialog without them).
class RecordingHost : public AssistantHost {
public:
    RecordingHost(Recorder& rec, QStringList* files) : m_rec(rec), m_files(files) {}
    void apply(const QString& mode, const assistant::PromptRevision& revision) override
    {
        if (!m_rec.refusal.isEmpty())
            throw std::runtime_error(m_rec.refusal.toStdString());
        if (revision.module_state)
            m_rec.revisions << revision;
        else
            m_rec.applied << QStringList{mode, revision.system, revision.user};
    }
    bool has_selection() const override { return m_rec.selection; }
    void back_to_selection() override { ++m_rec.backs; }
    void closed() override { ++m_rec.closed; }
    QStringList choose_files(QWidget* parent) override { return m_files ? *m_files : AssistantHost::choose_files(parent); }

private:
    Recorder& m_rec;
    QStringList* m_files;
};

// The relay, the runner, the parent window and the opener's options, set up
// once per test executable.
class AssistantWindowFixture : public QObject {
protected:

    std::unique_ptr<test::TempHome> m_home;
    // No pause before a retry, and a short stage limit.
    struct QuickRunner : assistant::RunnerEnvironment {
        void pause(double) override {}
        int stage_timeout_seconds() override { return 20; }
    } m_runner;
    std::unique_ptr<TestServerProcess> m_server;
    std::unique_ptr<QWidget> m_parent;
    QString m_traceRoot;
    QString m_shots;

    QList<RecordedRequest> generateRequests()
    {
        QList<RecordedRequest> out;
        for (const auto& r : m_server->requests(true))
            if (r.path == "/v1/ai/generate")
                out << r;
        return out;
    }

    AssistantOptions options(Recorder& rec, QStringList* files = nullptr)
    {
        AssistantOptions o;
        o.config = settings::parse(Json{{"api", {{"model", "gemini-3.7-flash"}}}});
        o.mode_id = "lab";
        o.mode_name = QStringLiteral("검사 결과");
        o.system = kSystem;
        o.user = kUser;
        o.prompt_context = Json{{"system", kSystem.toStdString()}, {"user", kUser.toStdString()}};
        o.prompt_inventory = Json{{"lab", Json::array({"system", "user"})}};
        o.host = std::make_shared<RecordingHost>(rec, files);
        o.base_dir = m_home->baseDir();
        return o;
    }

    static QPlainTextEdit* box(QWidget* window, const char* name)
    {
        return window->findChild<QPlainTextEdit*>(QString::fromLatin1(name));
    }

    // The window's button whose text begins with `text`, or null.
    static QPushButton* button(QWidget* window, const QString& text)
    {
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->text().startsWith(text))
                return b;
        return nullptr;
    }

    // The one visible top-level window titled `title` after the product
    // name, or null.
    static QWidget* shownWindow(const QString& title)
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->windowTitle() == identity::window_title(title))
                return w;
        return nullptr;
    }

    // Attaches one photo file and types the request; then a passing loop.
    void scriptPassingRun()
    {
        m_server->script(generated(analysisReply()));
        m_server->script(generated(std::string("2024.01.02 Hb 13")));
        m_server->script(generated(revisionReply()));
        m_server->script(generated(std::string("2024-01-02 Hb 13")));
        m_server->script(generated(verdict(100)));
    }

    AssistantWindow* passingWindow(Recorder& rec, QStringList& files)
    {
        files = {writePng(m_home->path("photos/a.png"), Qt::red)};
        AssistantWindow* w = open_prompt_assistant(m_parent.get(), options(rec, &files));
        w->add_images();
        box(w, "instruction")->setPlainText(kRequest);
        scriptPassingRun();
        w->send();
        [&] { QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->trial_count() == 1, 60000); }();
        return w;
    }

    void startCase()
    {
        m_home = std::make_unique<test::TempHome>();
        m_server = std::make_unique<TestServerProcess>();
        qputenv("QUILLORBIT_UPDATE_TOKEN", kToken.toUtf8());
        qputenv("QUILLORBIT_RELAY_ENDPOINT", m_server->baseUrl().toUtf8());
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", m_server->baseUrl().toUtf8());
        m_traceRoot = m_home->path("traces");
        qputenv(assistant::trace::TRACE_DIR_ENV, m_traceRoot.toUtf8());
        test::writeFile(QDir(m_home->baseDir()).filePath("config.yaml"), "api:\n  model: gemini-3.7-flash\n");
        assistant::install_runner_environment(&m_runner);
        m_shots = QStringLiteral(QO_ASSISTANT_SHOTS_DIR);
        QDir().mkpath(m_shots);
        m_parent = std::make_unique<QWidget>();
        m_parent->setWindowTitle("prompt editor");
        m_parent->resize(400, 300);
        m_parent->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_parent.get()));
    }

    void endCase()
    {
        assistant::install_runner_environment(nullptr);
        m_parent.reset();
        m_server.reset();
        m_home.reset();
    }
};

} // namespace qo::test::assistant_window
