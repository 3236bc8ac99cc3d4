// The tray menu model (entries, conditions, the model submenu, the tooltip)
// and what its own entries do against real settings files: the model choice,
// the quick-settings switches, the patient-save switches and the review
// dashboard.

#include "base/errors.h"
#include "core/tray/tray_menu.h"
#include "core/tray/tray_menu_handlers.h"
#include "stub_menu_host.h"
#include "temp_home.h"
#include "utils/model_choice.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QMutex>
#include <QtTest>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace qo;
using qo::test::readFile;
using qo::test::StubMenuHost;
using tray::MenuCommand;
using tray::TrayState;
using qo::test::writeFile;

namespace {

using Notices = QList<QPair<QString, QString>>;

// The notifications the tray would show, in order.
struct NoticeLog {
    // Notices can be added from the detached threads that Host::start_thread creates while the
    // test thread reads the log, so both add() and all() take this lock.
    QMutex mutex;
    Notices notices;
    void add(const QString& title, const QString& message)
    {
        QMutexLocker lock(&mutex);
        notices.append({title, message});
    }
    // Returns a copy made under the lock, so a test can compare or index the result while a worker
    // thread may still be adding notices.
    Notices all()
    {
        QMutexLocker lock(&mutex);
        return notices;
    }
};

// Stands in for the hub runtime: records the storage commands it gets and
// applies accepted ones to config.yaml as the hub's writer would.
class RecordingHub : public tray::TrayHub {
public:
    // Commands are kept as text such as "save_specimen=true", in the order they arrived. A refused
    // command is listed too, because it is recorded before the refusal is thrown.
    QStringList calls;
    bool refuse = false;
    // Atomic, because storageSetup polls this counter with waitFor instead of expecting it to be
    // raised by the time the handler returns.
    std::atomic<int> setupOpened{0};

    // Records the command, then either throws or writes the value to the real config.yaml of the
    // temporary home. That write is what lets a later evaluate_menu show the new check mark, so a
    // test sees the whole round trip from click to file to menu.
    void change_storage(const QString& change, bool value) override
    {
        calls << change + QLatin1Char('=') + (value ? QStringLiteral("true") : QStringLiteral("false"));
        // Throws after the command is recorded but before anything is written. The "hub refuses"
        // row depends on this order: it expects the call in the list and the file unchanged byte
        // for byte.
        if (refuse)
            throw std::runtime_error("작업이 진행 중입니다.");
        // The command name and the setting name differ for documents: "document_save" is stored as
        // "document_patient_record_save", the setting Host::document_save_enabled reads back.
        // Other names, such as "save_specimen", are written under the name they came with.
        const QString key = change == QLatin1String("document_save") ? QStringLiteral("document_patient_record_save") : change;
        settings::set_top_level_config_bool(key, value);
    }
    void open_storage_setup() override { ++setupOpened; }
};

// Polls the condition while Qt events keep being processed and returns false when the time runs
// out, so callers wrap it in QVERIFY. The ten seconds are an upper bound, not a pause: it returns
// as soon as the condition holds.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace

// Runs every tray menu case on one object whose members are the world the handlers see. The nested
// Host reaches these members by reference, so a test steers the handlers by setting a flag here
// and reads the effect from the same place. Qt Test calls init() before and cleanup() after each
// data row, which keeps rows independent. Model tests use StubMenuHost instead and touch no
// settings file of their own.
class TestTrayMenu : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    NoticeLog m_notices;
    // Raised by Host::refresh(). The tests expect one refresh after a setting was stored and none
    // after a refusal or a failed write.
    int m_refreshes = 0;
    // While true, both patient-save switches must refuse to change and tell the user to finish or
    // cancel the document first.
    bool m_documentSession = false;
    RecordingHub m_hub;
    // When false, Host::hub() returns null. The handlers must then answer with a notice instead of
    // sending a command.
    bool m_hubRuns = true;

    QString configPath() const { return QDir(m_home->baseDir()).filePath(QStringLiteral("config.yaml")); }
    QString storageFolder() const { return m_home->path(QStringLiteral("records")); }
    void writeConfig(const QByteArray& text) { writeFile(configPath(), text); }
    // Creates the folder as well as naming it, so the setting points at a directory that exists.
    // The text ends with a newline so that a test can append further settings. Without this line
    // in the config, a patient-save click leads to the storage setup instead of the hub.
    QByteArray storageLines() const
    {
        QDir().mkpath(storageFolder());
        return "specimen_dir: \"" + storageFolder().toUtf8() + "\"\n";
    }

    // The menu's host: this test's notices, hub and switches; threads run
    // detached and the dashboard opens without a pause.
    class Host : public tray::MenuHandlerHost {
    public:
        // Keeps a plain reference to the test object, which Qt Test's main function holds for the
        // whole run, so a host kept a little longer by a handler or a thread still refers to a
        // living object.
        explicit Host(TestTrayMenu& test) : m_test(test) {}
        // What opening the dashboard does; unset: it cannot be opened.
        // Its answer: false while the browser is still starting (the outcome then goes to `late`).
        std::function<bool(std::function<void(const QString&)> late)> openDashboard;

        void notify(const QString& title, const QString& message) override { m_test.m_notices.add(title, message); }
        bool refresh() override
        {
            ++m_test.m_refreshes;
            return true;
        }
        tray::TrayHub* hub() override { return m_test.m_hubRuns ? &m_test.m_hub : nullptr; }
        bool document_session_active() override { return m_test.m_documentSession; }
        // Both parts must hold for the document entry to show as checked: storage has to be
        // allowed, and the setting has to be true. The setting alone is not enough.
        bool document_save_enabled(const settings::Settings& config) override
        {
            return storage::storage_allowed() && config.document_patient_record_save();
        }
        // An unset opener throws a plain std::runtime_error, which stands for a dashboard that is
        // not available. It is not an OsError, so the user is told the general sentence and not
        // this English text. Otherwise the late callback is handed on to the opener, which may
        // keep it.
        bool open_review_dashboard(std::function<void(const QString&)> late) override
        {
            if (!openDashboard)
                throw std::runtime_error("the review dashboard is not available");
            return openDashboard(std::move(late));
        }
        // Nothing joins the detached thread, so work may still run after the test function has
        // returned. Whatever the work touches must therefore be owned by it, as with the
        // shared_ptr captures further down, or live as long as the test object. Returning true
        // reports that the work was started.
        bool start_thread(const QString&, std::function<void()> work) override
        {
            std::thread(std::move(work)).detach();
            return true;
        }
        int dashboard_delay_ms() const override { return 0; }

    private:
        TestTrayMenu& m_test;
    };
    // Makes a new host for each call. Ownership is shared so that the handlers and the test can
    // both hold it, and a dashboard test can set openDashboard on the same host that it passes to
    // the handlers.
    std::shared_ptr<Host> hooks() { return std::make_shared<Host>(*this); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // These two calls drop configuration remembered outside the temporary home. Without them a
        // row could read the settings of the row before it instead of its own config.yaml.
        settings::reset_last_good_config();
        storage::clear_config_cache();
        m_notices.notices.clear();
        m_refreshes = 0;
        m_documentSession = false;
        m_hub.calls.clear();
        m_hub.refuse = false;
        m_hub.setupOpened = 0;
        m_hubRuns = true;
    }
    // Ends the old home before init() builds the next one. The assignment in init() constructs the
    // new TempHome first and destroys the old one afterwards, so without this reset the two would
    // exist at the same time.
    void cleanup() { m_home.reset(); }

    // ---- the model ----------------------------------------------------------------------

    void topLevelFollowsTrayState_data()
    {
        // Values streamed into newRow are matched to columns by position, while QFETCH finds them
        // by name. A new column must therefore be added at the same position in every row.
        QTest::addColumn<bool>("multi");
        QTest::addColumn<bool>("buffer");
        QTest::addColumn<bool>("document");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<QStringList>("between"); // entries between the two lower separators
        QTest::newRow("idle") << false << false << false << false << QStringList();
        // An active multi capture with nothing collected offers adding and sending. The entries
        // that remove the last capture or empty the buffer need BufferNotEmpty as well, as the
        // next row shows.
        QTest::newRow("multi, empty buffer") << true << false << false << false
                                             << QStringList{"화면 추가", "다중 캡처 전송"};
        QTest::newRow("multi with images")
            << true << true << false << false
            << QStringList{"화면 추가", "다중 캡처 전송", "마지막 캡처 제거", "버퍼 전부 비우기"};
        // A filled buffer shows nothing by itself, which proves that the two buffer entries depend
        // on multi capture being active and not on the buffer alone.
        QTest::newRow("buffer without multi") << false << true << false << false << QStringList();
        // The "화면 추가" entry appears here and in the multi rows, so its condition covers both
        // states. The finish and cancel entries belong to the document session.
        QTest::newRow("document session") << false << false << true << false
                                           << QStringList{"화면 추가", "문서 작성 완료", "현재 문서 작업 취소"};
        QTest::newRow("failed jobs") << false << false << false << true << QStringList{"실패한 다중 캡처 재전송"};
    }
    void topLevelFollowsTrayState()
    {
        QFETCH(bool, multi);
        QFETCH(bool, buffer);
        QFETCH(bool, document);
        QFETCH(bool, failed);
        QFETCH(QStringList, between);
        // The stub answers from the states table, so a row sets precisely the combination it names
        // without any capture or document running.
        StubMenuHost host;
        host.states = {{TrayState::MultiActive, multi},
                       {TrayState::BufferNotEmpty, buffer},
                       {TrayState::DocumentActive, document},
                       {TrayState::FailedJobs, failed}};
        const QList<tray::MenuItem> menu = tray::build_menu(host);

        QStringList expected{"Quillorbit 열기", "작업 기록", "환자별 저장 검토", "업데이트", "-", "빠른 설정", "-"};
        // The separator after the middle group exists only together with that group, so two
        // separators never stand side by side. For "failed jobs" the list is the seven fixed
        // labels, one entry, a separator and the quit entry, ten in total; for "idle" it is eight.
        if (!between.isEmpty())
            expected << between << "-";
        expected << "종료";
        QCOMPARE(tray::visible_labels(tray::evaluate_menu(menu, host)), expected);

        // States are read at every evaluation, not when the menu is built.
        host.states[TrayState::MultiActive] = host.states[TrayState::DocumentActive] =
            host.states[TrayState::FailedJobs] = false;
        // The same menu list is evaluated again after the states were switched off. BufferNotEmpty
        // keeps the row's value, but has no effect without MultiActive, so each row must end at
        // the idle list.
        QCOMPARE(tray::visible_labels(tray::evaluate_menu(menu, host)),
                 (QStringList{"Quillorbit 열기", "작업 기록", "환자별 저장 검토", "업데이트", "-", "빠른 설정", "-", "종료"}));
    }

    // The ready release is applied from its own entry, shown only while one waits.
    void readyUpdateEntry()
    {
        StubMenuHost host;
        // Two things are needed for this entry: the host must offer the command, which decides
        // whether build_menu lists it, and the UpdateReady state must be true, which decides
        // whether it is shown.
        host.offered = {MenuCommand::ApplyUpdate};
        const QList<tray::MenuItem> menu = tray::build_menu(host);
        QVERIFY(!tray::visible_labels(tray::evaluate_menu(menu, host)).contains("재시작하여 적용"));
        // A click on a hidden entry returns false and runs nothing. This matters because a tray
        // may still deliver a click on a menu that was drawn before the state changed.
        QVERIFY(!tray::activate(menu, host, tray::keys::APPLY_UPDATE));
        host.states[TrayState::UpdateReady] = true;
        // Skips the first three labels and takes the next three, which pins the position: directly
        // after the updates entry and before the separator.
        QCOMPARE(tray::visible_labels(tray::evaluate_menu(menu, host)).mid(3, 3),
                 (QStringList{"업데이트", "재시작하여 적용", "-"}));
        QVERIFY(tray::activate(menu, host, tray::keys::APPLY_UPDATE));
        // One command in the list, although activate() was called twice: the click made before the
        // update was ready left no trace.
        QCOMPARE(host.ran, QList<MenuCommand>{MenuCommand::ApplyUpdate});
        // A tray that cannot apply a release never lists the entry.
        StubMenuHost without;
        without.states[TrayState::UpdateReady] = true;
        // Looks in the built model and not in the visible labels, since the entry must be absent
        // altogether, even with the state set to true.
        QVERIFY(!tray::find_item(tray::build_menu(without), tray::keys::APPLY_UPDATE));
    }

    // activate() reports whether the click led to a command, and the stub's list of commands
    // proves it. Refusals come from three different causes here: an entry that is hidden, a
    // command the host does not offer and a key that no entry has.
    void clicksRunOnlyShownEntries()
    {
        StubMenuHost host;
        host.offered = {MenuCommand::OpenMain, MenuCommand::SendMulti, MenuCommand::Quit};
        const QList<tray::MenuItem> menu = tray::build_menu(host);

        const QList<tray::EntryState> state = tray::evaluate_menu(menu, host);
        QVERIFY(tray::find_entry(state, tray::keys::OPEN)->isDefault);
        QVERIFY(tray::activate(menu, host, tray::keys::OPEN));
        QVERIFY(!tray::activate(menu, host, tray::keys::SEND_MULTI)); // hidden
        QVERIFY(!tray::activate(menu, host, tray::keys::HISTORY));    // not offered
        QVERIFY(!tray::activate(menu, host, "no such entry"));
        // The menu is not built again. The click that was refused above now works, because
        // activate() checks the current state at the moment of the click.
        host.states[TrayState::MultiActive] = true;
        QVERIFY(tray::activate(menu, host, tray::keys::SEND_MULTI));
        QVERIFY(tray::activate(menu, host, tray::keys::QUIT));
        // Holds the three accepted clicks in their order. The three refused ones added nothing.
        QCOMPARE(host.ran, (QList<MenuCommand>{MenuCommand::OpenMain, MenuCommand::SendMulti, MenuCommand::Quit}));
    }

    // A state that cannot be read counts against its own entries only: they are hidden or
    // unchecked, and evaluation goes on with the rest of the menu. One failing source must not
    // take away the quit entry.
    void failingConditionHidesEntry()
    {
        StubMenuHost host;
        host.failing = {TrayState::MultiActive, TrayState::RemoteSync};
        // This state alone would show "화면 추가", as in the document session row above. It still
        // stays hidden here because MultiActive, the other half of its condition, fails.
        host.states[TrayState::DocumentActive] = true;
        const QList<tray::EntryState> state = tray::evaluate_menu(tray::build_menu(host), host);
        QVERIFY(!tray::find_entry(state, tray::keys::SEND_MULTI)->visible);
        // One failing state hides the whole condition it is part of.
        QVERIFY(!tray::find_entry(state, tray::keys::ADD_SCREEN)->visible);
        QVERIFY(tray::find_entry(state, tray::keys::FINISH_DOCUMENT)->visible);
        // For a check entry the failing state decides the mark, not the visibility, so the result
        // is an unchecked entry.
        QVERIFY(!tray::find_entry(state, tray::keys::REMOTE_SYNC)->checked);
        QVERIFY(tray::find_entry(state, tray::keys::QUIT)->visible);
    }

    void quickSettingsEntries_data()
    {
        QTest::addColumn<bool>("full");
        QTest::addColumn<QStringList>("labels");
        const QStringList base{"AI 모델", "일반 캡처 환자별 저장", "문서 캡처 환자별 저장", "원격 클립보드 동기화"};
        // Copies the base list before extending it, because base is const and the second row needs
        // it unchanged. The two extra labels appear when the host offers the sound switch and the
        // storage setup.
        QTest::newRow("tray host") << true << (QStringList(base) << "결과 알림 소리" << "환자 기록 저장 설정…");
        QTest::newRow("without the optional two") << false << base;
    }
    void quickSettingsEntries()
    {
        QFETCH(bool, full);
        QFETCH(QStringList, labels);
        StubMenuHost host;
        // The middle value differs from its neighbours, so a mix-up between the state of one check
        // entry and that of the next would be noticed.
        host.states = {{TrayState::SaveSpecimen, true}, {TrayState::DocumentSave, false}, {TrayState::RemoteSync, true}};
        if (full)
            host.offered = {MenuCommand::ToggleSound, MenuCommand::StorageSetup};
        const QList<tray::EntryState> state = tray::evaluate_menu(tray::build_menu(host), host);
        // The state list is a named variable because the pointer found in it is used over several
        // statements. Where a lookup is used at once, the temporary list lives until the end of
        // that expression.
        const tray::EntryState* quick = tray::find_entry(state, tray::keys::QUICK_SETTINGS);
        QCOMPARE(quick->kind, tray::ItemKind::Submenu);
        QCOMPARE(tray::visible_labels(quick->children), labels);
        QVERIFY(tray::find_entry(state, tray::keys::SAVE_SPECIMEN)->checked);
        QVERIFY(!tray::find_entry(state, tray::keys::DOCUMENT_SAVE)->checked);
        QVERIFY(tray::find_entry(state, tray::keys::REMOTE_SYNC)->checked);
        QCOMPARE(tray::find_entry(state, tray::keys::REMOTE_SYNC)->kind, tray::ItemKind::Check);
    }

    void modelSubmenu()
    {
        StubMenuHost host;
        host.model = QStringLiteral("gemini-3.7-flash");
        host.offered = {MenuCommand::SelectModel};
        // A fixed list keeps this test independent of the models the program really offers. The
        // last flag says whether a model can be used yet; the third one cannot.
        const QList<models::UserModel> list = {
            {QStringLiteral("gemini-3.8-flash"), QStringLiteral("Gemini 3.8 Flash"), true},
            {QStringLiteral("gemini-3.7-flash"), QStringLiteral("Gemini 3.7 Flash"), true},
            {QStringLiteral("hospital/next"), QStringLiteral("Next"), false},
        };
        const QList<tray::MenuItem> menu = tray::build_menu(host, list);
        QList<tray::EntryState> state = tray::evaluate_menu(menu, host);
        // Must not be used after state is assigned anew below, which is why the later checks look
        // their entries up again by key.
        const tray::EntryState* models = tray::find_entry(state, tray::keys::MODEL_MENU);
        // A model that is not ready keeps its place in the list, but gets a suffix in its label
        // and is disabled, so the user sees it without being able to choose it.
        QCOMPARE(tray::visible_labels(models->children),
                 (QStringList{"Gemini 3.8 Flash", "Gemini 3.7 Flash", "Next · 연결 준비 중"}));
        // The key of a model entry is this prefix followed by the model's id, for example the
        // prefix plus "gemini-3.8-flash". The id may contain a slash, as "hospital/next" does.
        const QString prefix = QString::fromLatin1(tray::keys::MODEL_PREFIX);
        QCOMPARE(models->children[0].kind, tray::ItemKind::Radio);
        QVERIFY(!models->children[0].checked);
        QVERIFY(models->children[1].checked);
        QVERIFY(!models->children[2].enabled);
        QVERIFY(!models->children[2].checked);

        QVERIFY(tray::activate(menu, host, prefix + "gemini-3.8-flash"));
        QVERIFY(!tray::activate(menu, host, prefix + "hospital/next"));
        QCOMPARE(host.chosenModels, QStringList{"gemini-3.8-flash"});
        // Choosing a model goes through a call of its own that carries the id, so the list of
        // plain commands stays empty.
        QVERIFY(host.ran.isEmpty());
        // The stub records a choice without adopting it, so the test sets the current model itself
        // and then expects the radio mark to move from 3.7 to 3.8.
        host.model = QStringLiteral("gemini-3.8-flash");
        state = tray::evaluate_menu(menu, host);
        QVERIFY(tray::find_entry(state, prefix + "gemini-3.8-flash")->checked);
        QVERIFY(!tray::find_entry(state, prefix + "gemini-3.7-flash")->checked);

        // The real list: one radio entry per offered model.
        const QList<tray::MenuItem> real = tray::build_menu(host);
        // The local variable named models does not get in the way: before "::" the language looks
        // up only namespaces, types and templates, so this still reaches the function in the
        // models namespace.
        QCOMPARE(tray::find_item(real, tray::keys::MODEL_MENU)->children.size(), models::user_models().size());
    }

    void tooltip_data()
    {
        QTest::addColumn<bool>("multi");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("title");
        QTest::newRow("idle") << false << 0 << "" << "Quillorbit - AI 화면 캡처 도구";
        QTest::newRow("multi") << true << 3 << "" << "Quillorbit - 다중 캡처 (3장 누적)";
        QTest::newRow("update") << false << 0 << "0.2.160" << "Quillorbit - 0.2.160 업데이트 가능";
        // Multi capture takes precedence over an available update, and a count of zero is still
        // spelled out.
        QTest::newRow("multi before update") << true << 0 << "0.2.160" << "Quillorbit - 다중 캡처 (0장 누적)";
    }
    void tooltip()
    {
        QFETCH(bool, multi);
        QFETCH(int, count);
        QFETCH(QString, update);
        QFETCH(QString, title);
        QCOMPARE(tray::tray_title(multi, count, update), title);
    }

    // ---- the entries' own handlers, on real settings files --------------------------

    void selectModelStoresChoice()
    {
        // The comment line and the neighbouring timeout are there to show that changing one value
        // edits the text in place and does not write the file anew from known settings.
        writeConfig("# settings\napi:\n  model: \"gemini-3.7-flash\"\n  timeout_seconds: 120\n");
        tray::TrayMenuHandlers handlers(hooks());
        const QList<tray::MenuItem> menu = tray::build_menu(handlers);
        const QString prefix = QString::fromLatin1(tray::keys::MODEL_PREFIX);
        QVERIFY(tray::find_entry(tray::evaluate_menu(menu, handlers), prefix + "gemini-3.7-flash")->checked);

        QVERIFY(tray::activate(menu, handlers, prefix + "gemini-3.8-flash"));
        // Reads the model back from disk, so the choice is proven to be stored and not just
        // remembered by the handlers.
        QCOMPARE(models::read_model(m_home->baseDir()), QStringLiteral("gemini-3.8-flash"));
        QVERIFY(readFile(configPath()).contains("  timeout_seconds: 120\n"));
        QCOMPARE(m_refreshes, 1);
        QCOMPARE(m_notices.all(), (Notices{{"공통 AI 모델 변경됨", "Gemini 3.8 Flash\n다음 공통 AI 호출부터 적용됩니다."}}));
        // The menu built before the click is evaluated again. The moved radio mark shows that the
        // handlers read the current model afresh instead of keeping the one seen at the start.
        const QList<tray::EntryState> state = tray::evaluate_menu(menu, handlers);
        QVERIFY(tray::find_entry(state, prefix + "gemini-3.8-flash")->checked);
        QVERIFY(!tray::find_entry(state, prefix + "gemini-3.7-flash")->checked);
    }

    // The handlers alone list their own entries; the tray's are inert and
    // the tray's states read false until the tray extends them.
    void handlersAloneLeaveTheTrayEntriesInert()
    {
        tray::TrayMenuHandlers handlers(hooks());
        const QList<tray::MenuItem> menu = tray::build_menu(handlers);
        const QList<tray::EntryState> state = tray::evaluate_menu(menu, handlers);
        QCOMPARE(tray::visible_labels(state),
                 (QStringList{"Quillorbit 열기", "작업 기록", "환자별 저장 검토", "업데이트", "-", "빠른 설정", "-", "종료"}));
        QCOMPARE(tray::visible_labels(tray::find_entry(state, tray::keys::QUICK_SETTINGS)->children),
                 (QStringList{"AI 모델", "일반 캡처 환자별 저장", "문서 캡처 환자별 저장", "원격 클립보드 동기화",
                              "결과 알림 소리", "환자 기록 저장 설정…"}));
        // These entries were just found among the visible labels, yet a click does nothing.
        // Visibility and having an action behind the entry are separate. The key doubles as the
        // failure text, so a failing run names the entry.
        for (const char* key : {tray::keys::OPEN, tray::keys::HISTORY, tray::keys::UPDATES, tray::keys::QUIT})
            QVERIFY2(!tray::activate(menu, handlers, key), key);
        QVERIFY(m_notices.all().isEmpty());
        QCOMPARE(m_refreshes, 0);
    }

    void refusedModelLeavesChoice_data()
    {
        QTest::addColumn<bool>("withConfig");
        QTest::addColumn<QString>("model");
        // The two rows fail for opposite reasons: here the model is known but there is no file to
        // change, in the next one the file exists but the model id is not on the list.
        QTest::newRow("no config.yaml") << false << "gemini-3.8-flash";
        QTest::newRow("unknown model") << true << "gemini-0-unknown";
    }
    void refusedModelLeavesChoice()
    {
        QFETCH(bool, withConfig);
        QFETCH(QString, model);
        const QByteArray text = "api:\n  model: \"gemini-3.7-flash\"\n";
        if (withConfig)
            writeConfig(text);
        tray::TrayMenuHandlers handlers(hooks());
        // Called directly and not through activate(), because the menu has no entry for an unknown
        // id that could be clicked.
        handlers.select_model(model);

        const Notices notices = m_notices.all();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].first, QStringLiteral("AI 모델 변경 실패"));
        QVERIFY2(notices[0].second.startsWith(QStringLiteral("config.yaml 저장 실패: ")), qPrintable(notices[0].second));
        QCOMPARE(m_refreshes, 0);
        // A failed change must not create config.yaml as a side effect: the file exists afterwards
        // just when the row wrote one before.
        QCOMPARE(QFileInfo::exists(configPath()), withConfig);
        if (withConfig)
            QCOMPARE(readFile(configPath()), text);
        // Both rows arrive at the same id in different ways. With a file it is the untouched
        // stored value; without one it is the default the handlers fall back to.
        QCOMPARE(handlers.current_model(), QStringLiteral("gemini-3.7-flash"));
    }

    void settingSwitches_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        const QString syncTitle = QStringLiteral("원격 데스크톱 클립보드 동기화");
        // The setting is absent from this config and counts as off, so the first click turns it
        // on. The sound setting below is absent too but counts as on, so there the first click
        // turns it off.
        QTest::newRow("remote sync on") << QByteArray("hotkey: \"ctrl+alt+shift+c\"\n") << tray::keys::REMOTE_SYNC
                                        << QByteArray("remote_clipboard_sync: true\n") << syncTitle
                                        << "켜짐 — 복사 후 포커스를 잠깐 옮겼다 되돌립니다.\n원격 창에 붙여넣으려면 필요합니다.";
        // "yes" must be read as true, also with a comment after it. The expected text has a line
        // break right after "false", so the old comment does not stay on that line.
        QTest::newRow("remote sync off") << QByteArray("remote_clipboard_sync: yes # on\n") << tray::keys::REMOTE_SYNC
                                         << QByteArray("remote_clipboard_sync: false\n") << syncTitle
                                         << "꺼짐 — 포커스를 건드리지 않습니다.\n로컬 타이핑이 끊기지 않습니다.";
        QTest::newRow("sound off (default on)") << QByteArray("hotkey: \"ctrl+alt+shift+c\"\n") << tray::keys::SOUND
                                                << QByteArray("notification_sound: false\n") << "결과 알림 소리"
                                                << "꺼짐 — 소리 없이 알림만 표시됩니다.";
        QTest::newRow("sound on") << QByteArray("notification_sound: false\n") << tray::keys::SOUND
                                  << QByteArray("notification_sound: true\n") << "결과 알림 소리"
                                  << "켜짐 — 결과가 나오면 소리가 납니다.";
    }
    void settingSwitches()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, key);
        QFETCH(QByteArray, written);
        QFETCH(QString, title);
        QFETCH(QString, message);
        writeConfig(config);
        tray::TrayMenuHandlers handlers(hooks());
        const QList<tray::MenuItem> menu = tray::build_menu(handlers);
        // Taken from the menu before the click, so the later check proves a real flip from the
        // value that was shown, whichever way the row goes.
        const bool before = tray::find_entry(tray::evaluate_menu(menu, handlers), key)->checked;

        QVERIFY(tray::activate(menu, handlers, key));
        // On failure the whole file is printed, which shows at once what was written instead.
        QVERIFY2(readFile(configPath()).contains(written), readFile(configPath()).constData());
        QCOMPARE(tray::find_entry(tray::evaluate_menu(menu, handlers), key)->checked, !before);
        QCOMPARE(m_notices.all(), (Notices{{title, message}}));
        QCOMPARE(m_refreshes, 1);
    }

    void switchWriteFailureIsReported()
    {
        QDir().mkpath(configPath()); // a folder where the file should be: nothing can be written
        tray::TrayMenuHandlers handlers(hooks());
        // Both switches write to the same file, so one obstacle covers both. The calls go straight
        // to the handlers, since only their error path matters here.
        handlers.toggle_remote_clipboard_sync();
        handlers.toggle_notification_sound();
        const Notices notices = m_notices.all();
        QCOMPARE(notices.size(), 2);
        for (const auto& notice : notices) {
            QCOMPARE(notice.first, QStringLiteral("설정 저장 실패"));
            QVERIFY2(notice.second.startsWith(QStringLiteral("config.yaml 저장 실패: ")), qPrintable(notice.second));
        }
        // The menu is not refreshed, because nothing changed that it could show.
        QCOMPARE(m_refreshes, 0);
    }

    void patientSaveSwitches_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("storage");
        QTest::addColumn<bool>("session");
        QTest::addColumn<bool>("hubRuns");
        QTest::addColumn<bool>("refuse");
        QTest::addColumn<QStringList>("hubCalls");
        QTest::addColumn<int>("setupOpened");
        QTest::addColumn<bool>("checkedAfter");
        QTest::addColumn<Notices>("notices");
        const QString general = tray::keys::SAVE_SPECIMEN;
        const QString document = tray::keys::DOCUMENT_SAVE;
        const QString locked = QStringLiteral("현재 문서 작업을 완료하거나 취소한 뒤 변경하세요.");
        QTest::newRow("on") << general << true << false << true << false << QStringList{"save_specimen=true"} << 0 << true
                            << Notices{{"일반 캡처 환자별 저장",
                                        "켜짐 — 일반 단일·다중 캡처에서 등록번호를 확인해 환자별 기록으로 저장합니다."}};
        QTest::newRow("document on") << document << true << false << true << false << QStringList{"document_save=true"}
                                     << 0 << true
                                     << Notices{{"문서 캡처 환자별 저장", "켜짐 — C로 화면을 추가하고 D로 작성·환자별 저장합니다."}};
        QTest::newRow("during a document session") << general << true << true << true << false << QStringList() << 0
                                                   << false << Notices{{"환자별 저장 설정 변경 불가", locked}};
        // The refusal gives the same reason as for the general switch but under a different title,
        // so the two entries are checked separately.
        QTest::newRow("document, during a session") << document << true << true << true << false << QStringList() << 0
                                                    << false << Notices{{"캡처 로그 설정 변경 불가", locked}};
        // Without a storage folder the click opens the setup once. The hub gets no storage command
        // and no notice is shown, as the setup itself is the answer.
        QTest::newRow("no storage folder") << general << false << false << true << false << QStringList() << 1 << false
                                           << Notices();
        // The hub's own reason, thrown by RecordingHub, does not appear in the expected notice:
        // the user gets the general sentence for this switch.
        QTest::newRow("hub refuses") << general << true << false << true << true << QStringList{"save_specimen=true"} << 0
                                     << false << Notices{{"설정 저장 실패", "환자별 저장 설정을 저장하지 못했습니다."}};
        QTest::newRow("no hub") << document << true << false << false << false << QStringList() << 0 << false
                                << Notices{{"설정 저장 실패", "문서 환자별 저장 설정을 저장하지 못했습니다."}};
    }
    void patientSaveSwitches()
    {
        QFETCH(QString, key);
        QFETCH(bool, storage);
        QFETCH(bool, session);
        QFETCH(bool, hubRuns);
        QFETCH(bool, refuse);
        QFETCH(QStringList, hubCalls);
        QFETCH(int, setupOpened);
        QFETCH(bool, checkedAfter);
        QFETCH(Notices, notices);
        // The history line keeps the file present and non-empty even without storage lines, so
        // that row tests a missing folder and not a missing file.
        writeConfig((storage ? storageLines() : QByteArray()) + "save_history: true\n");
        const QByteArray before = readFile(configPath());
        m_documentSession = session;
        m_hubRuns = hubRuns;
        m_hub.refuse = refuse;
        tray::TrayMenuHandlers handlers(hooks());
        const QList<tray::MenuItem> menu = tray::build_menu(handlers);
        // All rows start unchecked. That makes checkedAfter equal to "the change was stored",
        // which the refresh count and the file comparison below rely on.
        QVERIFY(!tray::find_entry(tray::evaluate_menu(menu, handlers), key)->checked);

        // True also in the rows where the change is refused: the click reached its handler, and
        // the refusal is told through the notice or the setup.
        QVERIFY(tray::activate(menu, handlers, key));
        QCOMPARE(m_hub.calls, hubCalls);
        QCOMPARE(m_hub.setupOpened.load(), setupOpened);
        QCOMPARE(m_notices.all(), notices);
        QCOMPARE(tray::find_entry(tray::evaluate_menu(menu, handlers), key)->checked, checkedAfter);
        QCOMPARE(m_refreshes, checkedAfter ? 1 : 0);
        if (!checkedAfter)
            QCOMPARE(readFile(configPath()), before);
    }

    void patientSaveSwitchesOff()
    {
        writeConfig(storageLines() + "save_specimen: true\n");
        tray::TrayMenuHandlers handlers(hooks());
        // Guards the start: the toggle sends the opposite of the current value, so the expected
        // "save_specimen=false" follows only if the switch reads as on here.
        QVERIFY(handlers.save_specimen_checked());
        handlers.toggle_save_specimen();
        QCOMPARE(m_hub.calls, QStringList{"save_specimen=false"});
        QVERIFY(!handlers.save_specimen_checked());
        QCOMPARE(m_notices.all(),
                 (Notices{{"일반 캡처 환자별 저장", "꺼짐 — 일반 단일·다중 캡처 결과를 환자별 기록에 저장하지 않습니다."}}));
    }

    void storageSetup()
    {
        tray::TrayMenuHandlers handlers(hooks());
        m_hubRuns = false;
        handlers.run_specimen_setup_from_tray();
        QCOMPARE(m_notices.all(), (Notices{{"환자 기록 저장 설정", "앱을 시작하는 중입니다. 잠시 후 다시 시도하세요."}}));
        m_hubRuns = true;
        handlers.run_specimen_setup_from_tray();
        // The setup may open after the handler has returned, hence the wait. The count of one also
        // shows that the earlier call without a hub opened nothing.
        QVERIFY(waitFor([&] { return m_hub.setupOpened.load() == 1; }));
        QCOMPARE(m_notices.all().size(), 1);
    }

    void reviewDashboardOpensOnceAtATime()
    {
        // Shared with the opening threads, which may outlive this function.
        auto opened = std::make_shared<std::atomic<int>>(0);
        auto release = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<Host> h = hooks();
        // Returning true means the dashboard opened at once, so the late callback is not needed
        // and its parameter stays unnamed.
        h->openDashboard = [opened, release](auto) {
            ++*opened;
            // Blocks the opening thread while the value is false, which keeps the first opening in
            // progress for as long as the test wants. Once the value is true the call returns
            // immediately, so later openings are not held up.
            release->wait(false);
            return true;
        };
        tray::TrayMenuHandlers handlers(h);
        handlers.open_review_dashboard();
        QVERIFY(waitFor([&] { return opened->load() == 1; }));
        handlers.open_review_dashboard(); // still opening: ignored
        QTest::qWait(100); // a second opening would have started by now
        QCOMPARE(opened->load(), 1);
        *release = true;
        // The value has to be stored before this wakes the thread. A waiter that wakes and still
        // sees false goes back to sleep.
        release->notify_all();
        // Once done, the next click opens it again.
        QVERIFY(waitFor([&] {
            // Clicks again on every poll, because the first opening ends on its own thread at some
            // moment after the release and clicks before that are ignored. Several may get through
            // before the check, hence at least two and not exactly two.
            handlers.open_review_dashboard();
            return opened->load() >= 2;
        }));
        QVERIFY(m_notices.all().isEmpty());
    }

    // Our own failure tells its Korean reason (a browser that did not
    // start); any other only that the dashboard could not open.
    void reviewDashboardFailureIsReported_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("told");
        QTest::newRow("fails to open") << true << QString() << "대시보드를 열 수 없습니다.";
        QTest::newRow("browser did not start") << true << "대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다."
                                               << "대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다.";
        QTest::newRow("not available") << false << QString() << "대시보드를 열 수 없습니다.";
    }
    void reviewDashboardFailureIsReported()
    {
        QFETCH(bool, available);
        QFETCH(QString, reason);
        QFETCH(QString, told);
        std::shared_ptr<Host> h = hooks();
        // The lambda names its return type because its body only throws. Deduced, the type would
        // be void, which does not fit the bool that openDashboard returns.
        if (available)
            h->openDashboard = [reason](auto) -> bool {
                if (!reason.isEmpty())
                    throw OsError(reason);
                // The word "dashboard" must not reach the user: the expected text for this row is
                // the general Korean sentence.
                throw std::runtime_error("dashboard");
            };
        tray::TrayMenuHandlers handlers(h);
        handlers.open_review_dashboard();
        // The failure happens on the opening thread, so the notice arrives some time after the
        // click.
        QVERIFY(waitFor([&] { return !m_notices.all().isEmpty(); }));
        QCOMPARE(m_notices.all(), (Notices{{"저장 검토 대시보드 오류", told}}));
    }

    // A browser still starting when the opening returns: its later failure
    // is told in the same words as one at once; a later success tells nothing.
    void lateDashboardAnswerIsTold_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("browser gave up late") << "대시보드를 열 수 없습니다. 브라우저를 시작하지 못했습니다.";
        QTest::newRow("browser opened late") << QString();
    }
    void lateDashboardAnswerIsTold()
    {
        QFETCH(QString, failure);
        // Keeps the callback beyond the opener's return, so the test can play the browser that
        // answers later.
        auto later = std::make_shared<std::function<void(const QString&)>>();
        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<Host> h = hooks();
        // The callback is stored before the flag is set. The test thread touches the callback only
        // after it has seen the flag, so this order is what makes the handover between the threads
        // valid.
        h->openDashboard = [later, returned](std::function<void(const QString&)> late) {
            *later = std::move(late);
            *returned = true;
            return false;
        };
        tray::TrayMenuHandlers handlers(h);
        handlers.open_review_dashboard();
        QVERIFY(waitFor([&] { return returned->load(); }));
        QVERIFY(m_notices.all().isEmpty()); // nothing is told while the browser is starting
        (*later)(failure);
        // No wait is needed: the test has just called the callback on its own thread, so any
        // notice is already in the log.
        if (failure.isEmpty())
            QVERIFY(m_notices.all().isEmpty());
        else
            QCOMPARE(m_notices.all(), (Notices{{"저장 검토 대시보드 오류", failure}}));
        // The answer holds the host, which holds this opener: let both go.
        *later = nullptr;
        h->openDashboard = nullptr;
    }
};

// Runs on a QCoreApplication, since the menu model and its handlers need no display. The moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTrayMenu)
#include "test_tray_menu.moc"
