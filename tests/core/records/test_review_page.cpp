// The review dashboard's page in a real headless browser (Chromium, driven
// over its DevTools protocol) against a fixture storage folder: the jobs
// are listed, a picture is shown, filters apply, a comment is saved and
// promoted, and job text that looks like markup stays text. Screenshots of
// the list and the detail go to $QO_SCREENSHOT_DIR (else the working folder).
#include "core/records/review_dashboard.h"
#include "core/records/review_store.h"
#include "core/records/specimen_models.h"
#include "long_texts.h"
#include "loopback_http.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <QWebSocket>
#include <QtTest>

using namespace qo;
namespace rv = qo::records::review;

namespace {

// A deadline for the browser's answers, generous for a loaded machine; a
// condition that holds ends the wait at once.
constexpr int kWait = 60000;
// If the page inserted this text as HTML, the image source "x" would fail to load and its onerror
// handler would set window.__injected. That leaves two traces for markupStaysText to look for: the
// img element and the global variable.
constexpr const char* kMarkup = "<img src=x onerror=\"window.__injected=1\"> FEV1/FVC 0.61";

// The width of 360 is also the naturalWidth that listAndPicture waits for, so the two must change
// together.
QImage picture(QRgb colour, const QString& label)
{
    QImage image(360, 220, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawText(image.rect(), Qt::AlignCenter, label);
    return image;
}

Json candidate(const char* regnum, const char* formatted)
{
    return Json{{"regnum", regnum},          {"kind", "sputum"},          {"test", "culture"},
                {"save_target", "culture"}, {"culture_positive", true}, {"formatted_text", formatted}};
}

} // namespace

// The test slots share one browser page and one fixture, and QtTest runs them in the order they
// are declared. Each slot starts from the filter, the selected job and the stored data that the
// one before it left, so moving or inserting a slot can break those after it.
class TestReviewPage : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Canonical path of the fixture's storage folder. settings() and the config.yaml written in
    // initTestCase both name it, so the two views of the configuration agree.
    QString m_storage;
    // Id of the job that needs review. The comment test reads this job back from the store, and
    // the long-text test rewrites it there.
    QString m_reviewJob;
    QProcess m_browser;
    QWebSocket m_socket;
    // Incremented before use, so the first command has id 1 and no two commands on this socket
    // share an id.
    int m_nextId = 0;
    // Everything the socket has received and cdp() has not claimed. DevTools events carry no id,
    // so they read as -1, match no command and stay in the list.
    QList<Json> m_messages;
    QString m_url;

    settings::Settings settings() const { return settings::parse(Json{{"specimen_dir", toStd(m_storage)}, {"save_specimen", true}}); }

    // One DevTools command and its answer.
    Json cdp(const char* method, const Json& params = Json::object())
    {
        // The answer is found by id and not by arrival order, because events can arrive between a
        // command and its answer.
        const int id = ++m_nextId;
        m_socket.sendTextMessage(QString::fromStdString(Json{{"id", id}, {"method", method}, {"params", params}}.dump()));
        Json answer;
        // The wait runs the event loop, which is what lets textMessageReceived fill m_messages
        // while this function is still on the stack. A timeout gives a null Json instead of a test
        // failure, so callers notice it only through the value they check.
        const bool answered = QTest::qWaitFor([&] {
            for (qsizetype i = 0; i < m_messages.size(); ++i)
                if (json::intValue(m_messages[i], "id", -1) == id) {
                    answer = m_messages.takeAt(i);
                    return true;
                }
            return false;
        }, kWait);
        return answered ? answer : Json();
    }
    Json eval(const QString& script)
    {
        // returnByValue makes Chromium send the value itself instead of a handle to a remote
        // object, and awaitPromise waits for a promise to settle first.
        const Json answer = cdp("Runtime.evaluate", {{"expression", toStd(script)}, {"returnByValue", true},
                                                     {"awaitPromise", true}});
        // The outer "result" belongs to the protocol answer and the inner one is the evaluated
        // object: {"id":7,"result":{"result":{"type":"number","value":4}}} gives 4.
        return json::member(json::member(json::member(answer, "result"), "result"), "value");
    }
    bool waitFor(const QString& script)
    {
        // Only a real boolean true ends the wait; a truthy value such as 1 does not. A script that
        // throws, for instance because querySelector found nothing yet, is simply tried again.
        // Each eval has its own kWait inside this one, so an unanswered command can stretch the
        // total beyond kWait.
        return QTest::qWaitFor([&] { return eval(script) == Json(true); }, kWait);
    }
    void screenshot(const QString& name)
    {
        const Json shot = cdp("Page.captureScreenshot", {{"format", "png"}});
        const QByteArray png = QByteArray::fromBase64(
            QByteArray::fromStdString(json::member(json::member(shot, "result"), "data").get<std::string>()));
        // Decoding the bytes first keeps an empty or broken capture from being written as a
        // picture. A failed QVERIFY here marks the test as failed but returns only from this
        // helper, so the calling test goes on.
        QVERIFY(!QImage::fromData(png, "PNG").isNull());
        const QString folder = qEnvironmentVariable("QO_SCREENSHOT_DIR", QDir::currentPath());
        QDir().mkpath(folder);
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
    }
    void click(const QString& selector)
    {
        // Dumping the selector as JSON gives a quoted JavaScript string with its inner quotes
        // escaped: button[data-filter="all"] becomes "button[data-filter=\"all\"]". A selector
        // that matches nothing returns false and fails the comparison.
        QCOMPARE(eval(QStringLiteral("(function(){var e=document.querySelector(%1); if(!e) return false; e.click(); return true;})()")
                          .arg(QString::fromStdString(Json(toStd(selector)).dump()))),
                 Json(true));
    }
    QString filterButton(const char* filter) const
    {
        return QStringLiteral("#filters button[data-filter=\"%1\"]").arg(QLatin1String(filter));
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty())
            QSKIP("chromium is not installed (scripts/setup.sh installs it)");
        m_home = std::make_unique<test::TempHome>();
        m_storage = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(m_storage));
        // canonicalFilePath() returns an empty string for a path that does not exist, so the
        // folder has to be made first.
        m_storage = QFileInfo(m_storage).canonicalFilePath();
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"),
                        "specimen_dir: \"" + m_storage.toUtf8() + "\"\nsave_specimen: true\n");
        storage::clear_config_cache();

        // The fixture: one job to review (with markup in its text), one
        // saved, one closed, one not saved.
        const QString saved = rv::create_job(records::SpecimenResult::validate(candidate("01234567", "객담 배양: 정상 균총")),
                                             {picture(qRgb(40, 120, 60), QStringLiteral("saved"))}, settings());
        QVERIFY(rv::mark_saved(saved, m_storage + QStringLiteral("/01234567")));
        const QString closed = rv::create_job(records::SpecimenResult::validate(candidate("07654321", "객담 배양: 검토 완료")),
                                              {picture(qRgb(90, 90, 90), QStringLiteral("closed"))}, settings());
        // This job is first marked for review and then resolved, which gives it a badge of its own
        // in the "all" list and keeps it out of the review count of 1.
        QVERIFY(rv::mark_review_required(closed, QStringLiteral("date_mismatch"), QStringLiteral("날짜 확인")));
        QVERIFY(rv::mark_resolved(closed, settings()));
        rv::create_issue_job({picture(qRgb(160, 120, 20), QStringLiteral("no number"))}, settings(),
                             QStringLiteral("registration_missing"),
                             QStringLiteral("등록번호를 확인할 수 없어 저장하지 않았습니다."), QStringLiteral("결과 텍스트"),
                             std::nullopt, QStringLiteral("culture"));
        // Two pictures give the "1 / 2" counter. The markup stands in the result text here and in
        // the issue detail below, so both places on the page are tested.
        m_reviewJob = rv::create_job(records::SpecimenResult::validate(candidate("01112222", kMarkup)),
                                     {picture(qRgb(30, 70, 160), QStringLiteral("page 1")),
                                      picture(qRgb(150, 40, 40), QStringLiteral("page 2"))},
                                     settings());
        QVERIFY(rv::mark_review_required(m_reviewJob, QStringLiteral("value_mismatch"),
                                         QStringLiteral("FEV1/FVC 값이 원본과 다릅니다."),
                                         Json::array({Json{{"field", "formatted_text"},
                                                           {"issue_type", "value_mismatch"},
                                                           {"detail", "<b>0.61</b> 이 아니라 0.67"}}})));

        // A host that shows this test's records and starts no re-verification.
        class Host : public rv::DashboardHost {
        public:
            explicit Host(settings::Settings config) : m_config(std::move(config)) {}
            settings::Settings load_settings() override { return m_config; }
            bool retry(const Json&) override { return false; }
            void open_folder(const QString&) override {}

        private:
            settings::Settings m_config;
        };
        // The server starts once the four jobs exist, so the first list the page loads is already
        // complete.
        m_url = rv::start_dashboard_server(std::make_shared<Host>(settings()));

        const QString profile = m_home->path(QStringLiteral("chromium-profile"));
        m_browser.setProgram(chromium);
        // Port 0 lets Chromium pick a free port, which it writes to DevToolsActivePort in the
        // profile folder. The profile lies under the temporary home, apart from any profile of the
        // user.
        m_browser.setArguments({QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"),
                                QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                                QStringLiteral("--window-size=1280,860"), QStringLiteral("--remote-debugging-port=0"),
                                QStringLiteral("--user-data-dir=") + profile, QStringLiteral("about:blank")});
        m_browser.setProcessChannelMode(QProcess::MergedChannels);
        m_browser.start();
        QVERIFY(m_browser.waitForStarted(10000));
        const QString portFile = profile + QStringLiteral("/DevToolsActivePort");
        // A new QFileInfo on each poll avoids a cached size. A missing file has size 0, so one
        // test covers both "not there yet" and "still empty".
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(portFile).size() > 0; }, kWait));
        // The port is the first line of the file; the browser's own socket path follows it and is
        // not needed here.
        const quint16 port = quint16(test::readFile(portFile).split('\n').first().toUInt());
        QString pageSocket;
        // The port can be known before a page target is listed, so the list is asked for until one
        // of type "page" shows its socket address.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const Json list = test::send(port, "GET", "/json/list").json();
                if (list.is_array())
                    for (const Json& target : list)
                        if (json::stringValue(target, "type") == QLatin1String("page"))
                            pageSocket = json::stringValue(target, "webSocketDebuggerUrl");
                return !pageSocket.isEmpty();
            },
            kWait));
        // Connected before the socket opens, so no message can arrive unheard. Text that does not
        // parse is kept as a null Json, which matches no command.
        connect(&m_socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& text) { m_messages << json::tryParse(text.toUtf8()).value_or(Json()); });
        m_socket.open(QUrl(pageSocket));
        QVERIFY(QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, kWait));
        cdp("Page.enable");
        // The answer to Page.navigate does not mean that the page's scripts have filled the list;
        // the first wait in listAndPicture covers that.
        cdp("Page.navigate", {{"url", toStd(m_url)}});
    }

    void cleanupTestCase()
    {
        m_socket.close();
        // The browser must be gone before m_home is reset, because its profile lies in that
        // folder. It gets ten seconds to end by itself before it is killed. When setup stopped
        // before the browser started, this block is passed over.
        if (m_browser.state() != QProcess::NotRunning) {
            m_browser.terminate();
            if (!m_browser.waitForFinished(10000)) {
                m_browser.kill();
                m_browser.waitForFinished(5000);
            }
        }
        // The last test has already stopped the server; this call serves runs that ended before it
        // or left it out.
        rv::stop_dashboard_server(5000);
        m_home.reset();
    }

    // The review job is listed and selected; its picture shows; the token
    // left the address bar for the tab's session storage.
    void listAndPicture()
    {
        // The fixture holds four jobs, so a single row shows that the page opens with the review
        // filter on.
        QVERIFY(waitFor(QStringLiteral("document.querySelectorAll('tr.row').length === 1")));
        QCOMPARE(eval(QStringLiteral("document.getElementById('cardReview').textContent")), Json("검토 필요 1"));
        QCOMPARE(eval(QStringLiteral("document.getElementById('cardNotSaved').textContent")), Json("미저장 1"));
        QCOMPARE(eval(QStringLiteral("document.getElementById('cardSaved').textContent")), Json("오늘 저장 1"));
        QCOMPARE(eval(QStringLiteral("document.querySelector('#detailPane h2').textContent")), Json("01112222 · culture"));
        // "complete" is also true for an image that failed to load, but its naturalWidth is then
        // 0, so the width is what proves the picture arrived.
        QVERIFY(waitFor(QStringLiteral("(function(){var i=document.getElementById('mainImage'); return !!i && i.complete && i.naturalWidth === 360;})()")));
        QCOMPARE(eval(QStringLiteral("document.getElementById('imageCounter').textContent")), Json("1 / 2"));
        QCOMPARE(eval(QStringLiteral("location.hash")), Json(""));
        QCOMPARE(eval(QStringLiteral("sessionStorage.getItem('quillorbit.review.token:' + location.host).length")), Json(32));
    }

    // Job text that looks like markup is shown as text; nothing ran.
    void markupStaysText()
    {
        QCOMPARE(eval(QStringLiteral("document.getElementById('clipboardText').textContent")), Json(kMarkup));
        // Counts elements and not text: markup parsed as HTML would have made an img or a b inside
        // the pane.
        QCOMPARE(eval(QStringLiteral("document.querySelectorAll('#detailPane img[src=\"x\"], #detailPane b').length")), Json(0));
        QCOMPARE(eval(QStringLiteral("typeof window.__injected")), Json("undefined"));
        QVERIFY(eval(QStringLiteral("document.getElementById('detailPane').textContent")).get<std::string>().find(
                    "<b>0.61</b> 이 아니라 0.67") != std::string::npos);
        screenshot(QStringLiteral("review_dashboard_detail.png"));
    }

    // "완료" shows saved jobs only, never closed ones; "전체" shows all.
    void filters()
    {
        click(filterButton("saved"));
        QVERIFY(waitFor(QStringLiteral("document.querySelectorAll('tr.row').length === 1")));
        QCOMPARE(eval(QStringLiteral("document.querySelector('tr.row .badge').textContent")), Json("저장 완료"));
        click(filterButton("not_saved"));
        // There is one row before and after this click, so the badge text, not the row count,
        // shows that the list has changed.
        QVERIFY(waitFor(QStringLiteral("document.querySelector('tr.row .badge').textContent === '미저장'")));
        QCOMPARE(eval(QStringLiteral("document.querySelector('#detailPane h3').textContent")), Json("미저장 사유저장하지 않음"));
        click(filterButton("all"));
        QVERIFY(waitFor(QStringLiteral("document.querySelectorAll('tr.row').length === 4")));
        // Sorting the badges makes the check independent of the order in which the page lists the
        // jobs.
        QCOMPARE(eval(QStringLiteral("Array.prototype.map.call(document.querySelectorAll('tr.row .badge'), function(b){return b.textContent;}).sort().join(',')")),
                 Json("검토 완료,검토 필요,미저장,저장 완료"));
        screenshot(QStringLiteral("review_dashboard_list.png"));
        // Back to the review filter, so that the review job is the one shown when the comment test
        // starts.
        click(filterButton("review_required"));
        QVERIFY(waitFor(QStringLiteral("document.querySelectorAll('tr.row').length === 1")));
    }

    // A typed comment with the promote box ticked is kept on the job and
    // becomes a feedback rule; the page shows it marked as a rule.
    void commentSavedAndPromoted()
    {
        // Setting value and checked from a script fires no input or change event, so this passes
        // only if the page reads both fields when the save button is clicked.
        QCOMPARE(eval(QStringLiteral("(function(){document.getElementById('commentText').value='소수점 둘째 자리까지 그대로 옮긴다';"
                                     "document.getElementById('promote').checked=true; return true;})()")),
                 Json(true));
        click(QStringLiteral("#saveComment"));
        QVERIFY(waitFor(QStringLiteral("document.querySelectorAll('#detailPane .note').length === 1")));
        QVERIFY(eval(QStringLiteral("document.querySelector('#detailPane .note').textContent")).get<std::string>().find(
                    "· 향후 규칙 적용") != std::string::npos);
        // Read from the store and not from the page, which shows that the comment was written to
        // the job itself.
        const Json job = *rv::read_job(m_reviewJob);
        QCOMPARE(job["review_comments"][0]["comment"], Json("소수점 둘째 자리까지 그대로 옮긴다"));
        const Json rules = rv::list_feedback_rules(settings());
        QCOMPARE(rules.size(), size_t(1));
        // The comment names the rule made from it, so the link between the two is checked as well
        // as their existence.
        QCOMPARE(rules[0]["rule_id"], job["review_comments"][0]["promoted_rule_id"]);
        // The fixture's candidate has kind "sputum" and test "culture", so the expected scope is
        // not a copy of either field.
        QCOMPARE(rules[0]["scope"], Json("pft"));
    }

    // A result of millions of characters shows as a marked excerpt, and
    // "결과 복사" copies the whole.
    void longResultShowsAsExcerpt_data() { test::add_long_text_rows(); }

    // Runs once per data row, each row overwriting the text of the same job.
    void longResultShowsAsExcerpt()
    {
        QFETCH(QString, text);
        // The job is changed behind the page's back, so the refresh click below is needed before
        // the new text can show.
        QVERIFY(rv::update_job(m_reviewJob, {{"clipboard_text", toStd(text)}}));
        click(QStringLiteral("#refresh"));
        // QString::size() and JavaScript's length both count UTF-16 units, so the total in the
        // marker and the lengths compared below can match exactly.
        const QString marker = QStringLiteral("전체 %1자 중 앞 4000자만 표시").arg(text.size());
        // The excerpt must begin with the first 20 characters of the text and carry the marker
        // somewhere after them. Both strings go into one arg() call, which replaces %1 and %2 in a
        // single pass, so a "%2" inside the text would not be filled in.
        QVERIFY(waitFor(QStringLiteral("(function(){var t=document.getElementById('clipboardText').textContent;"
                                       "return t.indexOf(%1) === 0 && t.indexOf(%2) > 0;})()")
                            .arg(QString::fromStdString(Json(toStd(text.left(20))).dump()),
                                 QString::fromStdString(Json(toStd(marker)).dump()))));
        // 4000 characters of text plus the marker line leave fewer than 100 to spare, so a page
        // holding the whole text fails here.
        QVERIFY(eval(QStringLiteral("document.getElementById('clipboardText').textContent.length")).get<int>() < 4100);
        eval(QStringLiteral("document.getElementById('clipboardText').scrollIntoView({block: 'end'})"));
        // Only the first three characters of the row's tag go into the file name; rows that share
        // them write to the same file.
        screenshot(QStringLiteral("review_dashboard_long_result_%1.png").arg(QString::fromLatin1(QTest::currentDataTag()).left(3)));
        // Replaces the clipboard call with one that records its argument, so the system clipboard
        // is not involved. Setting __copied to null for every row keeps the previous row's copy
        // from ending the wait below.
        QCOMPARE(eval(QStringLiteral("(function(){window.__copied=null; navigator.clipboard.writeText=function(t)"
                                     "{window.__copied=t; return Promise.resolve();}; return true;})()")),
                 Json(true));
        click(QStringLiteral("#copyResult"));
        QVERIFY(waitFor(QStringLiteral("window.__copied !== null")));
        QCOMPARE(eval(QStringLiteral("window.__copied.length")), Json(text.size()));
        // The length and the last 20 characters together rule out a copy of the excerpt, which
        // ends in the marker.
        QCOMPARE(eval(QStringLiteral("window.__copied.slice(-20)")), Json(toStd(text.right(20))));
    }

    // A tab whose server is gone shows the load failure.
    void lostServerShowsTheFailure()
    {
        // Every earlier test needs the server, so this one has to stay last.
        rv::stop_dashboard_server(5000);
        // Nothing is clicked after the stop, so the page has to notice the loss through a request
        // of its own within kWait.
        QVERIFY(waitFor(QStringLiteral("document.getElementById('listNote').textContent === '목록을 불러오지 못했습니다.'")));
        QCOMPARE(eval(QStringLiteral("document.getElementById('cardReview').textContent")), Json("검토 필요 -"));
        QCOMPARE(eval(QStringLiteral("document.getElementById('detailPane').textContent")),
                 Json("목록을 불러오지 못했습니다. 잠시 후 새로고침하세요."));
    }
};

QTEST_MAIN(TestReviewPage)
#include "test_review_page.moc"
