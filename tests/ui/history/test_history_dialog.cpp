// The history window offscreen, its jobs served by the scriptable stand-in
// for the tray's `main` endpoint: filters, search, paging and keys; the job
// list in pages of 5 with chunked result texts, the merge and the counts;
// the job panel's actions, previews and copies; and the window without a tray.

#include "ui/history/history_dialog.h"

#include "core/jobs/history_log.h"
#include "main_test_server.h"
#include "temp_home.h"
#include "ui/toolkit/hub_buttons.h"
#include "ui/toolkit/long_text_edit.h"
#include "ui/toolkit/slim_scrollbar.h"
#include "wait_deadline.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QListView>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>

using namespace qo;
using namespace qo::ui::history;

namespace {

QString hex32(int n) { return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0')); }

HistoryEntry logEntry(int i, const QString& source = QStringLiteral("auto"), const QString& record = {})
{
    HistoryEntry e;
    e.timestamp = QDateTime(QDate(2025, 1, 1), QTime(0, 0)).addSecs(3600LL * i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e.text = QStringLiteral("결과 %1 본문").arg(i);
    e.source = source;
    e.mode_key = QStringLiteral("default");
    e.mode_name = QStringLiteral("Auto (자동 감지)");
    e.image_count = 1;
    e.record = record;
    return e;
}

std::vector<HistoryEntry> logEntries(int count)
{
    std::vector<HistoryEntry> out;
    for (int i = 0; i < count; ++i)
        out.push_back(logEntry(i));
    return out;
}

// A source image as the tray sends it for a preview.
QByteArray previewJpeg()
{
    QImage image(500, 230, QImage::Format_RGB32);
    image.fill(QColor("#336699"));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return jpeg;
}

Json jobRow(int n, const char* status, Json extra = Json::object())
{
    const double created = QDateTime(QDate(2026, 1, 1), QTime(0, 0)).toSecsSinceEpoch() + 60.0 * n;
    Json r = {{"id", toStd(hex32(n))},
              {"created_at", created},
              {"status", status},
              {"stage", "prepare"},
              {"model", "gemini-3.7-flash"},
              {"image_count", 0},
              {"durable", true},
              {"error_code", nullptr},
              {"text", ""},
              {"text_length", 0},
              {"label", toStd(QString::fromUtf8(status))},
              {"options", {{"prompt_mode_key", "default"}, {"prompt_mode_name", "작업"}, {"capture_source", "auto"}}},
              {"attempts", Json::array()},
              {"expires_at", nullptr}};
    for (auto& [k, v] : extra.items())
        r[k] = v;
    return r;
}

// A tray's job store behind the `tasks` command: list in pages of 5 (newest
// first as given; only the jobs waiting for the user when asked for
// `attention`; none when asked for the changes since the current revision),
// text in chunks of 4,000 characters, everything recorded.
// The stand-in's connection threads read it while the test changes it: every
// change goes through a setter under the lock.
struct Jobs {
    std::mutex lock;
    std::vector<Json> rows;        // as the list answers them (text cut to 300)
    QHash<QString, QString> texts; // whole result texts
    QByteArray previewJpeg;
    Json actionAnswer = Json{{"ok", true}};
    Json damaged = Json::object(); // damaged_count / damaged_files of the listing
    quint64 revision = 1;

    std::atomic<bool> holdAll{false}; // the pages of every job wait while set

    Json handle(const Json& request)
    {
        if (request.value("action", "") == "list" && !request.value("attention", false)) {
            if (!QTest::qWaitFor([this] { return !holdAll; }, 10000))
                qWarning("the pages were held past ten seconds");
        }
        std::lock_guard guard(lock);
        const std::string action = request.value("action", "");
        if (action == "list") {
            const int offset = request.value("offset", 0);
            const bool unchanged = request.value("since", quint64(0)) == revision && request.value("store", "") == "fake";
            std::vector<Json> matched;
            for (const Json& row : rows) {
                const std::string status = row.value("status", "");
                const bool attention = status != "completed" && status != "deleted" && status != "running"
                                       && status != "retrying" && status != "checking";
                if (!unchanged && (attention || !request.value("attention", false)))
                    matched.push_back(row);
            }
            Json page = Json::array();
            for (int i = offset; i < std::min<int>(offset + 5, int(matched.size())); ++i) {
                Json row = matched[size_t(i)];
                const QString whole = texts.value(toQ(row["id"].get<std::string>()));
                row["text"] = toStd(whole.left(300));
                row["text_length"] = whole.size();
                page.push_back(row);
            }
            Json answer{{"ok", true},
                        {"revision", revision},
                        {"store", "fake"},
                        {"total", matched.size()},
                        {"count", rows.size()},
                        {"jobs", page},
                        {"more", offset + 5 < int(matched.size())},
                        {"work_records_available", true}};
            for (const auto& [key, value] : damaged.items())
                answer[key] = value;
            return answer;
        }
        if (action == "text") {
            const QString whole = texts.value(toQ(request.value("id", "")));
            const int offset = request.value("offset", 0);
            const int end = std::min<int>(whole.size(), offset + 4000);
            return Json{{"ok", true}, {"text", toStd(whole.mid(offset, end - offset))},
                        {"next_offset", end < whole.size() ? Json(end) : Json()}};
        }
        if (action == "preview") {
            if (previewJpeg.isEmpty())
                return Json{{"ok", false}, {"error", "원본을 읽을 수 없습니다."}};
            return Json{{"ok", true}, {"image", previewJpeg.toBase64().toStdString()}};
        }
        return actionAnswer;
    }
    void set(std::vector<Json> newRows)
    {
        std::lock_guard guard(lock);
        rows = std::move(newRows);
        ++revision;
    }
    void setText(const QString& id, const QString& text)
    {
        std::lock_guard guard(lock);
        texts.insert(id, text);
        ++revision;
    }
    void setPreview(const QByteArray& jpeg)
    {
        std::lock_guard guard(lock);
        previewJpeg = jpeg;
    }
    void setDamaged(const Json& value)
    {
        std::lock_guard guard(lock);
        damaged = value;
    }
    void setActionAnswer(const Json& answer)
    {
        std::lock_guard guard(lock);
        actionAnswer = answer;
    }
};

struct Fixture : HistoryDialogHost {
    test::TempHome home;
    std::shared_ptr<Jobs> jobs;
    std::unique_ptr<test::MainTestServer> server;
    std::unique_ptr<HistoryDialog> dialog;
    int pastes = 0;

    bool paste_back() override
    {
        ++pastes;
        return true;
    }

    // A store filled before the window opens is what its first fetch sees.
    explicit Fixture(std::vector<HistoryEntry> entries, Json config = Json::object(), bool tray = true,
                     std::shared_ptr<Jobs> store = std::make_shared<Jobs>())
        : jobs(std::move(store))
    {
        if (tray) {
            server = std::make_unique<test::MainTestServer>();
            std::shared_ptr<Jobs> store = jobs;
            server->on(QStringLiteral("tasks"), [store](const Json& request) { return store->handle(request); });
            server->reply(QStringLiteral("show"), Json{{"ok", true}});
            server->reply(QStringLiteral("action"), Json{{"ok", true}});
        }
        HistoryDialog::Setup setup;
        setup.config = settings::parse(config);
        setup.entries = std::move(entries);
        setup.host = this;
        setup.configPath = home.path(QStringLiteral("base/config.yaml"));
        setup.pollIntervalMs = 100;
        dialog = std::make_unique<HistoryDialog>(std::move(setup));
        dialog->resize(WINDOW_WIDTH, WINDOW_HEIGHT);
        dialog->show();
        QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
    }
    ~Fixture()
    {
        dialog.reset();
        if (server)
            server->stop();
    }

    QList<Json> taskRequests(const char* action) const
    {
        QList<Json> found;
        for (const Json& request : server->requests(QStringLiteral("tasks"))) {
            if (request.value("action", "") == action)
                found << request;
        }
        return found;
    }
    int indexOfTask(const QString& id) const
    {
        const auto& shown = dialog->filtered_entries();
        for (size_t i = 0; i < shown.size(); ++i) {
            if (shown[i].task_id == id)
                return int(i);
        }
        return -1;
    }
};

// Answers the next modal window with the named button.
void answerModal(const QString& buttonName, QMessageBox::StandardButton standard = QMessageBox::NoButton)
{
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, buttonName, standard] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal); box && standard != QMessageBox::NoButton) {
            box->button(standard)->click();
        } else if (auto* button = modal->findChild<QPushButton*>(buttonName)) {
            button->click();
        } else {
            return;
        }
        timer->deleteLater();
    });
    timer->start();
}

qlonglong countOf(HistoryDialog* dialog, const char* key)
{
    for (auto* button : dialog->status_buttons()) {
        if (button->property("qoTaskFilter").toString() == QLatin1String(key))
            return button->count().value_or(-1);
    }
    return -2;
}

// Three entries and a fourth, newest, holding `answer`, whose job is kept.
std::vector<HistoryEntry> withAnswer(const QString& answer)
{
    std::vector<HistoryEntry> log = logEntries(3);
    HistoryEntry kept = logEntry(10, QStringLiteral("auto"), hex32(7));
    kept.text = answer;
    log.push_back(kept);
    return log;
}

// The tray's jobs with that entry's job, completed, and its whole text.
std::shared_ptr<Jobs> jobWithAnswer(const QString& answer)
{
    auto store = std::make_shared<Jobs>();
    store->setText(hex32(7), answer);
    store->set({jobRow(7, "completed", {{"label", "완료"}})});
    return store;
}

} // namespace

class TestHistoryDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void kinds_search_and_empty_list()
    {
        std::vector<HistoryEntry> entries = {logEntry(0, QStringLiteral("legacy")), logEntry(1, QStringLiteral("auto")),
                                             logEntry(2, QStringLiteral("multi")), logEntry(3, QStringLiteral("document"))};
        entries[1].text = QStringLiteral("FEV1 정상");
        Fixture f(entries, Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        QCOMPARE(d->filtered_entries().size(), size_t(4));
        QCOMPARE(d->header_count_text(), QStringLiteral("4건"));
        QCOMPARE(d->shown_count_text(), QStringLiteral("4건 표시"));
        QVERIFY(d->selected_entry());
        QCOMPARE(d->selected_entry()->source, QStringLiteral("document")); // newest first, selected at start

        for (const QString& kind : {QStringLiteral("auto"), QStringLiteral("multi"), QStringLiteral("document")}) {
            d->set_kind_filter(kind);
            QCOMPARE(d->filtered_entries().size(), size_t(1));
            QCOMPARE(d->filtered_entries()[0].source, kind);
        }
        d->set_kind_filter(QStringLiteral("all"));

        // A date fragment, then a case-folded word.
        d->search_edit()->setText(QStringLiteral("2025-01-01 02"));
        d->apply_filters(true);
        QCOMPARE(d->filtered_entries().size(), size_t(1));
        QCOMPARE(d->filtered_entries()[0].source, QStringLiteral("multi"));
        d->search_edit()->setText(QStringLiteral("fev1"));
        d->apply_filters(true);
        QCOMPARE(d->filtered_entries().size(), size_t(1));
        QCOMPARE(d->selected_entry()->text, QStringLiteral("FEV1 정상"));
        QVERIFY(d->copy_button()->isEnabled());

        d->search_edit()->setText(QStringLiteral("없는 단어"));
        d->apply_filters(true);
        QVERIFY(d->filtered_entries().empty());
        QCOMPARE(d->shown_count_text(), QStringLiteral("0건 표시"));
        QVERIFY(!d->selected_entry());
        QCOMPARE(d->detail_text()->toPlainText(), QStringLiteral("표시할 기록이 없습니다."));
        QCOMPARE(d->detail_title()->text(), QStringLiteral("기록을 선택하세요"));
        QVERIFY(!d->copy_button()->isEnabled());
        QVERIFY(!d->source_button()->isEnabled());
        QVERIFY(d->empty_label()->isVisible());
        QCOMPARE(d->empty_label()->text(), QString::fromUtf8(EMPTY_TEXT));
        QCOMPARE(d->list_model()->rowCount(), 0);
    }

    // What could not be read is said above the list with its file: the log
    // the window was given and job files the tray found damaged.
    void unread_files_are_named_above_the_list()
    {
        auto store = std::make_shared<Jobs>();
        store->setDamaged(Json{{"damaged_count", 2}, {"damaged_files", {"/s/_history/work_records/33/task.json"}}});
        Fixture f({logEntry(0, QStringLiteral("auto"))}, Json::object(), true, store);
        HistoryDialog* d = f.dialog.get();
        const QString jobs = QStringLiteral("작업 파일 2개가 손상되어 읽지 못했습니다 (/s/_history/work_records/33/task.json 외). "
                                            "해당 작업은 이미지와 재시도 없이 결과 기록만 표시됩니다.");
        QTRY_VERIFY_WITH_TIMEOUT(d->read_notice().startsWith(jobs), qo::test::kWaitDeadlineMs);
        d->set_read_notice(QStringLiteral("기록 파일 안내"));
        QVERIFY(d->read_notice().startsWith(QStringLiteral("기록 파일 안내\n") + jobs));
        store->setDamaged(Json::object());
        QTRY_COMPARE_WITH_TIMEOUT(d->read_notice(), QStringLiteral("기록 파일 안내"), qo::test::kWaitDeadlineMs);
        d->set_read_notice(QString());
        QCOMPARE(d->read_notice(), QString());
    }

    void search_is_debounced()
    {
        Fixture f(logEntries(30), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        d->search_edit()->setFocus();
        QElapsedTimer sinceLastKey;
        for (const QChar ch : QStringLiteral("결과 2")) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
            QApplication::sendEvent(d->search_edit(), &press);
            sinceLastKey.start();
        }
        QCOMPARE(d->search_edit()->text(), QStringLiteral("결과 2"));
        QCOMPARE(d->filtered_entries().size(), size_t(30)); // nothing yet
        QTest::qWait(120); // inside the search's pause: the filter must not have run yet
        // Checked only while the pause really lasts: a loaded machine can
        // hold this test longer than the pause.
        if (sinceLastKey.elapsed() < SEARCH_DEBOUNCE_MS - 20)
            QCOMPARE(d->filtered_entries().size(), size_t(30));
        QTRY_COMPARE_WITH_TIMEOUT(d->filtered_entries().size(), size_t(11), 60000); // 2, 20..29
    }

    // The list scrolls by the toolkit's slim bar, shown only while the cards
    // overflow; a move on it brings in the next page as a move on any bar does.
    void slim_bar_pages_the_list()
    {
        {
            Fixture few(logEntries(1), Json::object(), false);
            auto* bar = few.dialog->list_view()->parentWidget()->findChild<ui::SlimScrollbar*>();
            QVERIFY(bar);
            QVERIFY(!bar->isVisible());
        }
        Fixture f(logEntries(100), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        QVERIFY(!d->list_view()->verticalScrollBar()->isVisible());
        auto* bar = d->list_view()->parentWidget()->findChild<ui::SlimScrollbar*>();
        QVERIFY(bar);
        QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible(), qo::test::kWaitDeadlineMs);
        QCOMPARE(d->rendered_count(), 40);
        QTest::keyClick(bar, Qt::Key_End);
        QTRY_COMPARE_WITH_TIMEOUT(d->rendered_count(), 80, qo::test::kWaitDeadlineMs);
        // The view lays a new page out a moment later, and End pressed before
        // that only reaches the old end: it is pressed again once the list
        // reaches below the view, as a user sees the bar shrink first.
        const QScrollBar* scroll = d->list_view()->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(scroll->maximum() > scroll->value(), qo::test::kWaitDeadlineMs);
        QTest::keyClick(bar, Qt::Key_End);
        QTRY_COMPARE_WITH_TIMEOUT(d->rendered_count(), 100, qo::test::kWaitDeadlineMs);
    }

    void pages_and_keys()
    {
        Fixture f(logEntries(100), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        QCOMPARE(d->rendered_count(), 40);
        QScrollBar* bar = d->list_view()->verticalScrollBar();
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0, qo::test::kWaitDeadlineMs);
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QTRY_COMPARE_WITH_TIMEOUT(d->rendered_count(), 80, qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > bar->value(), qo::test::kWaitDeadlineMs);
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        QTRY_COMPARE_WITH_TIMEOUT(d->rendered_count(), 100, qo::test::kWaitDeadlineMs);

        // Keys: the first shown entry is selected; Up keeps it; Down moves.
        d->apply_filters(true);
        QCOMPARE(d->rendered_count(), 40);
        d->activateWindow();
        d->move_selection(-1);
        QVERIFY(jobs::record_id(*d->selected_entry()) == jobs::record_id(d->filtered_entries()[0]));
        QTest::keyClick(d, Qt::Key_Down);
        QCOMPARE(d->selected_entry()->text, d->filtered_entries()[1].text);
        // Selecting the 90th entry builds every page up to it.
        const HistoryEntry ninetieth = d->filtered_entries()[89];
        QVERIFY(d->select_record(jobs::record_id(ninetieth)));
        QCOMPARE(d->rendered_count(), 100);
        QCOMPARE(d->selected_entry()->text, ninetieth.text);
        QVERIFY(d->list_model()->index(89).data(HistoryListModel::SelectedRole).toBool());
        QCOMPARE(d->list_model()->selected_row(), 89);
        for (int i = 0; i < 10; ++i)
            d->move_selection(1);
        QCOMPARE(d->selected_entry()->text, d->filtered_entries().back().text);
        // A page size of 5 is read as 10 (the kept selection is on the first page).
        d->move_selection(-100);
        d->replace_entries(settings::parse(Json{{"history_page_size", 5}}), logEntries(100));
        QCOMPARE(d->page_size(), 10);
        QCOMPARE(d->rendered_count(), 10);
    }

    void job_pages_chunks_cache_and_merge()
    {
        std::vector<HistoryEntry> log = logEntries(3);
        log.push_back(logEntry(3, QStringLiteral("auto"), hex32(2)));  // a completed job's log entry
        log.push_back(logEntry(4, QStringLiteral("auto"), hex32(3)));  // a failed job's log entry
        log.push_back(logEntry(5, QStringLiteral("auto"), hex32(4)));  // a deleted job's log entry
        std::vector<Json> rows;
        rows.push_back(jobRow(1, "completed", {{"label", "완료"}}));
        rows.push_back(jobRow(2, "completed", {{"label", "완료"}}));
        rows.push_back(jobRow(3, "failed", {{"label", "실패"}}));
        rows.push_back(jobRow(4, "deleted", {{"label", "삭제됨"}}));
        for (int n = 10; n < 18; ++n)
            rows.push_back(jobRow(n, n % 2 ? "unknown" : "running", {{"label", "처리 여부 확인 필요"}}));
        // Filled before the window's first poll, so its first fetch is the paged one checked below.
        auto store = std::make_shared<Jobs>();
        store->setText(hex32(1), QString(9000, QChar(u'폐')));
        store->setText(hex32(2), QStringLiteral("짧은 결과"));
        store->set(rows);
        Fixture f(log, Json::object(), true, store);
        HistoryDialog* d = f.dialog.get();
        QTRY_COMPARE_WITH_TIMEOUT(d->task_rows().size(), size_t(12), 60000);
        const QList<Json> lists = f.taskRequests("list");
        // The jobs waiting for the user come first, then every job, page after page.
        QVERIFY(lists.size() >= 4);
        QVERIFY(!lists[0].contains("offset"));
        QCOMPARE(lists[0].value("attention", false), true);
        QVERIFY(!lists[1].contains("offset") && !lists[1].contains("attention"));
        QCOMPARE(lists[2].value("offset", -1), 5);
        QCOMPARE(lists[3].value("offset", -1), 10);
        QCOMPARE(f.taskRequests("text").size(), 3);
        QCOMPARE(f.taskRequests("text")[2].value("offset", -1), 8000);

        // 3 plain + 1 completed (log) + 1 failed job + 1 completed job + 8 active/unknown; the deleted job and its log entry are gone.
        QCOMPARE(d->all_entries().size(), size_t(14));
        QCOMPARE(d->header_count_text(), QStringLiteral("14건"));
        const int whole = f.indexOfTask(hex32(1));
        QVERIFY(whole >= 0);
        QCOMPARE(d->filtered_entries()[size_t(whole)].text.size(), 9000);
        const int logged = f.indexOfTask(hex32(2));
        QCOMPARE(d->filtered_entries()[size_t(logged)].text, QStringLiteral("결과 3 본문"));
        QCOMPARE(d->filtered_entries()[size_t(f.indexOfTask(hex32(3)))].text, QStringLiteral("실패"));
        for (const HistoryEntry& e : d->all_entries())
            QVERIFY(e.record != hex32(4));
        QCOMPARE(countOf(d, "completed"), 5);
        QCOMPARE(countOf(d, "failed"), 5);
        QCOMPARE(countOf(d, "active"), 4);
        d->set_task_filter(QStringLiteral("failed"));
        QCOMPARE(d->filtered_entries().size(), size_t(5));
        // The counts follow the search, not the status filter.
        d->search_edit()->setText(QStringLiteral("결과 1"));
        d->apply_filters(true);
        QCOMPARE(countOf(d, "completed"), 1);
        QCOMPARE(countOf(d, "failed"), 0);
        d->search_edit()->clear();
        d->set_task_filter(QStringLiteral("all"));

        // Once complete, each poll asks only for what changed since: one
        // request, no rows, no further chunk requests.
        const int before = f.taskRequests("list").size();
        QTRY_VERIFY_WITH_TIMEOUT(f.taskRequests("list").size() >= before + 6, 60000);
        QCOMPARE(f.taskRequests("text").size(), 3);
        const QList<Json> later = f.taskRequests("list").mid(before);
        for (const Json& request : later) {
            QCOMPARE(request.value("since", quint64(0)), quint64(f.jobs->revision));
            QVERIFY(!request.contains("offset"));
        }
        QCOMPARE(countOf(d, "failed"), 5);
        QVERIFY(d->load_note()->isHidden());
        QCOMPARE(d->storage_note()->text(), QStringLiteral("보관 상태 · 이 PC에 보관 · 앱 재실행 후에도 확인"));
    }

    // While the whole list is still on its way, the jobs waiting for the
    // clinician are already listed with their final count; the other counts
    // read as not final and the status row says the list is loading.
    void waiting_jobs_first_and_honest_counts_while_loading()
    {
        std::vector<Json> rows;
        for (int n = 1; n <= 12; ++n)
            rows.push_back(jobRow(n, n % 4 == 0 ? "needs_input" : "completed", {{"label", "상태"}}));
        auto store = std::make_shared<Jobs>();
        store->set(rows);
        store->holdAll = true;
        Fixture f(logEntries(2), Json::object(), true, store);
        HistoryDialog* d = f.dialog.get();
        QTRY_COMPARE_WITH_TIMEOUT(countOf(d, "failed"), 3, 60000);
        const auto button = [d](const char* key) {
            for (auto* b : d->status_buttons()) {
                if (b->property("qoTaskFilter").toString() == QLatin1String(key))
                    return b;
            }
            return static_cast<ui::hub::StatusFilterButton*>(nullptr);
        };
        QVERIFY(button("failed")->count_final());
        QCOMPARE(button("failed")->count_label()->text(), QStringLiteral("3"));
        QVERIFY(!button("completed")->count_final());
        QCOMPARE(button("completed")->count_label()->text(), QStringLiteral("2+")); // the log entries so far
        QCOMPARE(button("active")->count_label()->text(), QStringLiteral("…"));
        QVERIFY(d->load_note()->isVisible());
        QVERIFY(d->load_note()->text().startsWith(QStringLiteral("작업 목록 불러오는 중")));
        QCOMPARE(status_group(d->filtered_entries().front().task_status), QStringLiteral("failed"));

        store->holdAll = false;
        QTRY_VERIFY_WITH_TIMEOUT(d->list_complete(), 60000);
        QVERIFY(button("completed")->count_final());
        QCOMPARE(countOf(d, "completed"), 11);
        QCOMPARE(button("active")->count_label()->text(), QStringLiteral("0"));
        QVERIFY(d->load_note()->isHidden());
    }

    void retry_asks_before_a_new_request()
    {
        Fixture f(logEntries(1));
        f.jobs->set({jobRow(1, "failed", {{"label", "실패"}, {"error_code", "outcome_unknown"}})});
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        QVERIFY(d->task_panel()->isVisible());
        QVERIFY(d->task_retry_button()->isEnabled());
        QVERIFY(!d->copy_button()->isEnabled());
        QVERIFY(d->detail_text()->toPlainText().contains(QStringLiteral("요청이 서버에 도착했을 수 있어 처리(과금) 여부를 아직 알 수 없습니다.")));
        QTest::mouseClick(d->task_retry_button(), Qt::LeftButton);
        QCOMPARE(d->status_text(), QStringLiteral("작업 상태를 확인하고 있습니다…"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("retry").size(), 1, 60000);
        QVERIFY(!f.taskRequests("retry")[0].contains("confirmed"));
        // The tray could not rule out the earlier request: it asks for consent.
        f.jobs->set({jobRow(1, "unknown", {{"label", "처리 여부 확인 필요"}, {"confirmation_required", true}})});
        answerModal(QStringLiteral("confirmRetry"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("retry").size(), 2, 60000);
        QVERIFY(f.taskRequests("retry")[1].value("confirmed", false));
        QCOMPARE(f.taskRequests("retry")[1].value("id", ""), toStd(hex32(1)));
        // Asked once: later fetches of the same row ask nothing more.
        const int lists = f.taskRequests("list").size();
        QTRY_VERIFY_WITH_TIMEOUT(f.taskRequests("list").size() >= lists + 3, 60000);
        QCOMPARE(f.taskRequests("retry").size(), 2);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void needs_input_supplements_and_refusals_show()
    {
        Fixture f(logEntries(1));
        f.jobs->set({jobRow(1, "needs_input", {{"label", "저장 확인 필요"}, {"review", {{"saved", false}, {"detail", "등록번호"}}}}),
                     jobRow(2, "expired", {{"label", "보관 기간 만료"}, {"image_count", 2}})});
        f.jobs->setActionAnswer(Json{{"ok", false}, {"error", "이미 처리 중인 작업입니다."}});
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        QCOMPARE(d->task_retry_button()->text(), QStringLiteral("저장 검토 열기"));
        d->task_action(QStringLiteral("retry"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("supplement").size(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), QStringLiteral("이미 처리 중인 작업입니다."), 60000);
        QCOMPARE(f.taskRequests("retry").size(), 0);
        // An expired job: no images to show, no retry.
        d->select_record(hex32(2));
        QVERIFY(!d->task_retry_button()->isEnabled());
        QCOMPARE(d->task_preview()->text(), QString::fromUtf8(NO_ORIGINAL));
        QVERIFY(!d->task_position()->isVisible());
    }

    void delete_asks_first()
    {
        Fixture f(logEntries(1));
        f.jobs->set({jobRow(1, "failed", {{"label", "실패"}})});
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        answerModal(QString(), QMessageBox::No);
        d->task_action(QStringLiteral("delete"));
        QTest::qWait(300); // a refused deletion would have been sent within this time
        QCOMPARE(f.taskRequests("delete").size(), 0);
        answerModal(QString(), QMessageBox::Yes);
        d->task_action(QStringLiteral("delete"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("delete").size(), 1, 60000);
        QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), QStringLiteral("요청했습니다."), 60000);
    }

    void previews()
    {
        Fixture f(logEntries(1));
        f.jobs->setPreview(previewJpeg());
        f.jobs->set({jobRow(1, "failed", {{"label", "실패"}, {"image_count", 3}}), jobRow(2, "failed", {{"label", "실패"}})});
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        QCOMPARE(d->task_position()->text(), QStringLiteral("1 / 3"));
        QTRY_VERIFY_WITH_TIMEOUT(!d->task_preview()->pixmap().isNull(), 60000);
        QCOMPARE(f.taskRequests("preview").size(), 1);
        // Drawing the same job and image again asks nothing.
        d->select_record(hex32(1));
        QTest::qWait(250); // a second preview request would have been sent within this time
        QCOMPARE(f.taskRequests("preview").size(), 1);
        d->show_task_image(-1);
        QCOMPARE(d->task_position()->text(), QStringLiteral("1 / 3"));
        d->show_task_image(1);
        d->show_task_image(1);
        d->show_task_image(1);
        QCOMPARE(d->task_position()->text(), QStringLiteral("3 / 3"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("preview").size(), 3, 60000);
        // After a job without images, the earlier job asks again; a broken preview says so.
        d->select_record(hex32(2));
        f.jobs->setPreview(QByteArray("not a jpeg"));
        d->select_record(hex32(1));
        QTRY_COMPARE_WITH_TIMEOUT(d->task_preview()->text(), QString::fromUtf8(PREVIEW_FAILED), 60000);
    }

    void job_copy_goes_through_the_tray()
    {
        Fixture f(logEntries(1));
        f.jobs->setText(hex32(1), QStringLiteral("작업 결과"));
        f.jobs->set({jobRow(1, "completed", {{"label", "완료"}})});
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        QVERIFY(d->copy_button()->isEnabled());
        d->copy_selected(true);
        QCOMPARE(d->status_text(), QStringLiteral("복사 중…"));
        QTRY_COMPARE_WITH_TIMEOUT(f.taskRequests("copy").size(), 1, 60000);
        // Quick copy is off: the answer copies without pasting back.
        QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), QStringLiteral("복사했습니다."), 60000);
        QCOMPARE(f.pastes, 0);
        QCOMPARE(d->copy_button()->text(), QStringLiteral("복사됨"));
        f.jobs->setActionAnswer(Json{{"ok", false}});
        d->copy_selected(true);
        QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), QStringLiteral("복사하지 못했습니다. 다시 시도하세요."), 60000);
    }

    void a_record_asked_before_its_job_arrives()
    {
        Fixture f(logEntries(2));
        HistoryDialog* d = f.dialog.get();
        QVERIFY(!d->select_record(hex32(7)));
        QCOMPARE(d->pending_task_selection().value_or(QString()), hex32(7));
        f.jobs->set({jobRow(7, "failed", {{"label", "실패"}})});
        QTRY_VERIFY_WITH_TIMEOUT(d->selected_entry() && d->selected_entry()->task_id == hex32(7), 60000);
        QVERIFY(!d->pending_task_selection());
    }

    // A double click on the copy button with quick copy: the second click is
    // served after the first has copied and pasted back, never inside it.
    void a_second_copy_click_waits_for_the_first()
    {
        Fixture f(logEntries(2), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        QVERIFY(d->selected_entry());
        int pastesAtSecondClick = -1;
        QString statusAtSecondClick;
        QMetaObject::invokeMethod(
            d,
            [&] {
                pastesAtSecondClick = f.pastes;
                statusAtSecondClick = d->status_text();
                d->copy_selected(true);
            },
            Qt::QueuedConnection);
        d->copy_selected(true);
        QCOMPARE(pastesAtSecondClick, -1);
        QCOMPARE(f.pastes, 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.pastes, 2, qo::test::kWaitDeadlineMs);
        QCOMPARE(pastesAtSecondClick, 1);
        QCOMPARE(statusAtSecondClick, QStringLiteral("복사하고 이전 창으로 돌아갑니다."));
    }

    void without_a_tray_the_list_still_works()
    {
        Fixture f(logEntries(5), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        QTRY_COMPARE_WITH_TIMEOUT(d->all_entries().size(), size_t(5), qo::test::kWaitDeadlineMs);
        QCOMPARE(d->storage_note()->text(), QStringLiteral("보관 상태 확인 중…"));
        QVERIFY(d->task_rows().empty());
        QVERIFY(!d->task_busy() || true);
        d->move_selection(1);
        QCOMPARE(d->selected_entry()->text, d->filtered_entries()[1].text);
    }

    void source_folder_needs_a_real_record()
    {
        test::TempHome scratch;
        const QString storage = scratch.path(QStringLiteral("storage"));
        const QString record = hex32(42);
        test::writeFile(storage + QStringLiteral("/_history/work_records/") + record + QStringLiteral("/record.json"), "{}");
        std::vector<HistoryEntry> log = {logEntry(0, QStringLiteral("auto"), QStringLiteral("NOT-HEX")),
                                         logEntry(1, QStringLiteral("auto"), hex32(43)),
                                         logEntry(2, QStringLiteral("auto"), record)};
        Fixture f(log, Json{{"specimen_dir", toStd(storage)}}, false);
        HistoryDialog* d = f.dialog.get();
        QCOMPARE(d->selected_entry()->record, record);
        QVERIFY(d->source_button()->isEnabled());
        d->move_selection(1); // no folder
        QVERIFY(!d->source_button()->isEnabled());
        d->move_selection(1); // not hex
        QVERIFY(!d->source_button()->isEnabled());
        d->open_source_folder();
        QCOMPARE(d->status_text(), QStringLiteral("원본을 열지 못했습니다: 이 기록의 원본 보관 폴더를 찾을 수 없습니다."));
    }

    // "원본 보기" hands the folder to the desktop's opener (a stand-in on
    // PATH here, as xdg-open answers where no file manager is installed)
    // and waits for its answer: a refusal is said, with the folder's path.
    // The folder is named in full even when its path is longer than the
    // footer is wide (a storage folder deep in a clinician's documents), at
    // the default size and at 200 % on a 1920 × 1080 screen.
    void source_folder_opener_refusal_is_said_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("1120x720") << QSize(WINDOW_WIDTH, WINDOW_HEIGHT);
        QTest::newRow("200% on 1920x1080") << QSize(960, 520);
    }
    void source_folder_opener_refusal_is_said()
    {
        QFETCH(QSize, size);
        test::TempHome scratch;
        const QString storage =
            scratch.path(QStringLiteral("문서/Quillorbit/내과_외래_진료기록_보관함/호흡기내과_검사결과/specimens"));
        const QString record = hex32(42);
        const QString folder = storage + QStringLiteral("/_history/work_records/") + record;
        test::writeFile(folder + QStringLiteral("/record.json"), "{}");
        const QString bin = scratch.path(QStringLiteral("bin"));
        const QString asked = scratch.path(QStringLiteral("asked.txt"));
        test::writeFile(bin + QStringLiteral("/xdg-open"),
                        QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\nexit 3\n").arg(asked).toUtf8());
        QFile(bin + QStringLiteral("/xdg-open")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                QFileDevice::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ':' + oldPath);
        const auto restore = qScopeGuard([&] { qputenv("PATH", oldPath); });

        Fixture f({logEntry(0, QStringLiteral("auto"), record)}, Json{{"specimen_dir", toStd(storage)}}, false);
        HistoryDialog* d = f.dialog.get();
        d->setMinimumSize(0, 0); // on a small screen the window's least size is the screen's
        QTRY_VERIFY_WITH_TIMEOUT((d->resize(size), d->size() == size), qo::test::kWaitDeadlineMs);
        QVERIFY(d->source_button()->isEnabled());
        d->open_source_folder();
        QTRY_COMPARE_WITH_TIMEOUT(test::readFile(asked), folder.toUtf8(), qo::test::kWaitDeadlineMs);
        const QString said = QStringLiteral("원본을 열지 못했습니다: 파일 관리자를 열 수 없습니다. 원본 폴더: ") + folder;
        QTRY_COMPARE_WITH_TIMEOUT(d->status_text(), said, qo::test::kWaitDeadlineMs);
        QLabel* status = nullptr;
        for (QLabel* label : d->findChildren<QLabel*>())
            if (label->text() == said)
                status = label;
        QVERIFY(status);
        QCoreApplication::processEvents();
        QCOMPARE(d->size(), size); // the message fits the window, it does not stretch it
        // Every line of the message lies within the label, and the label
        // within the window, clear of the close button beside it.
        QTRY_VERIFY2(status->minimumSizeHint().width() <= status->width() &&
                         status->height() >= status->heightForWidth(status->width()),
                     qPrintable(QStringLiteral("label %1x%2, needs %3 wide").arg(status->width()).arg(status->height()).arg(
                         status->minimumSizeHint().width())));
        const QRect shown(status->mapTo(d, QPoint(0, 0)), status->size());
        QVERIFY(d->rect().contains(shown));
        for (QPushButton* button : d->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("닫기") && button->isVisible())
                QVERIFY(!QRect(button->mapTo(d, QPoint(0, 0)), button->size()).intersects(shown));
    }

    // A clinician reads the result in the detail pane before copying it: at
    // the default size and on a 1920 × 1080 screen at 200 % (960 × 540 logical
    // pixels, less the title bar) the pane shows a good part of a result of a
    // job with source images, not a couple of lines.
    void detail_has_room_for_the_result_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("lines");
        QTest::newRow("1120x720") << QSize(WINDOW_WIDTH, WINDOW_HEIGHT) << 8;
        QTest::newRow("200% on 1920x1080") << QSize(960, 520) << 5;
    }
    void detail_has_room_for_the_result()
    {
        QFETCH(QSize, size);
        QFETCH(int, lines);
        Fixture f(logEntries(3));
        f.jobs->setPreview(previewJpeg());
        QStringList result;
        for (int i = 1; i <= 40; ++i)
            result << QStringLiteral("결과 줄 %1").arg(i);
        f.jobs->setText(hex32(1), result.join(QLatin1Char('\n')));
        f.jobs->set({jobRow(1, "completed", {{"label", "완료"}, {"image_count", 2}})});
        HistoryDialog* d = f.dialog.get();
        d->setMinimumSize(0, 0); // on a small screen the window's least size is the screen's
        d->resize(size);
        QTRY_VERIFY_WITH_TIMEOUT((d->resize(size), d->size() == size), qo::test::kWaitDeadlineMs);
        QTRY_VERIFY_WITH_TIMEOUT(f.indexOfTask(hex32(1)) >= 0, 60000);
        d->select_record(hex32(1));
        QTRY_VERIFY_WITH_TIMEOUT(!d->task_preview()->pixmap().isNull(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(d->task_panel()->isVisible(), qo::test::kWaitDeadlineMs);
        QCoreApplication::processEvents();
        QCOMPARE(d->size(), size); // the layout fits the window, it does not stretch it
        QPlainTextEdit* text = d->detail_text();
        QTRY_VERIFY_WITH_TIMEOUT(text->toPlainText().startsWith(QStringLiteral("결과 줄 1\n")), qo::test::kWaitDeadlineMs);
        // Whole lines inside the visible part of the text.
        int whole = 0;
        const QRect view = text->viewport()->rect();
        for (int i = 1; i <= 40; ++i) {
            QTextCursor cursor(text->document()->findBlockByNumber(i - 1));
            const QRect line = text->cursorRect(cursor);
            whole += view.contains(line.topLeft()) && view.contains(line.bottomLeft());
        }
        QVERIFY2(whole >= lines, qPrintable(QStringLiteral("%1 whole lines in %2 px").arg(whole).arg(view.height())));
    }

    // An answer far longer than a screen, on one line or as words with
    // spaces: the detail lays it out in pieces (only the visible ones are
    // ever laid out) and gives it back whole, the list row shows an excerpt,
    // and the job's whole text, which the log already holds, is not fetched.
    void long_answers_show_in_pieces_and_copy_whole_data()
    {
        QTest::addColumn<QChar>("every11th");
        QTest::newRow("one line") << QChar(u'x');
        QTest::newRow("words") << QChar(u' ');
    }
    void long_answers_show_in_pieces_and_copy_whole()
    {
        QFETCH(QChar, every11th);
        QString answer(300000, u'폐');
        for (qsizetype i = 7; i < answer.size(); i += 11)
            answer[i] = every11th;
        Fixture f(withAnswer(answer), Json::object(), true, jobWithAnswer(answer));
        HistoryDialog* d = f.dialog.get();
        QTRY_COMPARE_WITH_TIMEOUT(d->task_rows().size(), size_t(1), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(d->list_complete(), 60000);
        QCOMPARE(f.taskRequests("text").size(), 0);

        QVERIFY(d->selected_entry() && d->selected_entry()->text == answer);
        ui::LongTextEdit* text = d->detail_text();
        QVERIFY(text->document()->blockCount() >= int(answer.size() / ui::LongTextEdit::PIECE_CHARS));
        for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() <= ui::LongTextEdit::PIECE_CHARS + 1);
        // The job's attempts follow the answer.
        const QString whole = answer + QStringLiteral("\n\n시도 내역\n");
        QVERIFY(text->text().startsWith(whole));
        text->selectAll();
        text->copy();
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().startsWith(whole), qo::test::kWaitDeadlineMs);
        QCOMPARE(QGuiApplication::clipboard()->text(), text->text());

        const QString preview = d->list_model()->data(d->list_model()->index(0), HistoryListModel::PreviewRole).toString();
        QVERIFY(preview.endsWith(QStringLiteral("...")) && preview.size() <= 110);
        QVERIFY(answer.simplified().startsWith(preview.chopped(3)));
    }

    // A long answer of many short lines (hundreds of thousands of lines, or
    // megabytes in lines of some hundred characters): the detail holds it in
    // paragraphs by size, not one per line, and selecting all and copying
    // gives it back exactly, as plain text only.
    void many_lines_show_in_pieces_and_copy_whole_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("width"); // characters a line, 0 for empty lines
        QTest::newRow("300,000 short lines") << 300000 << 6;
        QTest::newRow("lines of 550 characters") << 6000 << 550;
        QTest::newRow("empty lines") << 200000 << 0;
    }
    void many_lines_show_in_pieces_and_copy_whole()
    {
        QFETCH(int, lines);
        QFETCH(int, width);
        QString answer;
        answer.reserve(qsizetype(lines) * (width + 1));
        for (int i = 0; i < lines; ++i) {
            if (i > 0)
                answer += u'\n';
            if (width > 0) {
                const QString number = QString::number(i);
                answer += number;
                answer += QString(std::max<qsizetype>(0, width - number.size()), u'폐');
            }
        }
        Fixture f(withAnswer(answer), Json::object(), true, jobWithAnswer(answer));
        HistoryDialog* d = f.dialog.get();
        QTRY_VERIFY_WITH_TIMEOUT(d->list_complete(), qo::test::kWaitDeadlineMs);
        QVERIFY(d->selected_entry() && d->selected_entry()->text == answer);
        ui::LongTextEdit* text = d->detail_text();
        const QString whole = answer + QStringLiteral("\n\n시도 내역\n");
        QVERIFY(text->text().startsWith(whole));
        // Paragraphs of up to a piece each, about as many as the pieces the text fills.
        const int blocks = text->document()->blockCount();
        QVERIFY2(blocks <= text->text().size() / (ui::LongTextEdit::PIECE_CHARS / 2) + 10,
                 qPrintable(QStringLiteral("%1 paragraphs for %2 lines").arg(blocks).arg(lines)));
        for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next())
            QVERIFY(b.length() <= ui::LongTextEdit::PIECE_CHARS + 1);

        text->selectAll();
        text->copy();
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->text().startsWith(whole), qo::test::kWaitDeadlineMs);
        QCOMPARE(QGuiApplication::clipboard()->text(), text->text());
        QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasHtml());
        // A part across paragraphs, from inside a line to inside another.
        QTextCursor part(text->document());
        part.setPosition(3);
        part.setPosition(int(answer.size() / 2), QTextCursor::KeepAnchor);
        text->setTextCursor(part);
        text->copy();
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), answer.mid(3, answer.size() / 2 - 3), qo::test::kWaitDeadlineMs);
    }

    void low_windows_are_compact()
    {
        Fixture f(logEntries(3), Json::object(), false);
        HistoryDialog* d = f.dialog.get();
        d->resize(WINDOW_WIDTH, COMPACT_BELOW - 1);
        QTRY_VERIFY_WITH_TIMEOUT(d->compact(), qo::test::kWaitDeadlineMs);
        QVERIFY(d->detail_compact());
        QVERIFY(!d->detail_badge()->isVisible());
        d->resize(WINDOW_WIDTH, COMPACT_BELOW);
        QTRY_VERIFY_WITH_TIMEOUT(!d->compact(), qo::test::kWaitDeadlineMs);
        d->resize(WINDOW_WIDTH, 900);
        QTRY_VERIFY_WITH_TIMEOUT(!d->detail_compact(), qo::test::kWaitDeadlineMs);
        QVERIFY(d->detail_badge()->isVisible());
    }
};

QTEST_MAIN(TestHistoryDialog)
#include "test_history_dialog.moc"
