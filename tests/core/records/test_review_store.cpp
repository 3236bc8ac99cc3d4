// The save-review store on real files: listing and summary, comments and
// their promotion to feedback rules, closing a job, finding a record after
// the outside finaliser moved it, and the housekeeping with a clock the
// test sets (stale verifications, expiry into the trash, the trash purge).
#include "base/durable_file.h"
#include "core/records/review_store.h"
#include "core/records/specimen_models.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QtTest>

using namespace qo;
namespace rv = qo::records::review;

namespace {

// The fill is needed because a QImage of a given size starts with undefined pixels; each colour
// gives a picture of known content.
QImage smallImage(QRgb colour)
{
    QImage image(8, 6, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Arguments in the shape a model would send. The registration number already has its eight digits,
// so validation leaves it as it is; only the text varies between callers.
Json candidateArgs(const char* formatted = "객담 배양: Staph. aureus 양성")
{
    return Json{{"regnum", "01234567"},      {"kind", "sputum"},          {"test", "culture"},
                {"save_target", "culture"}, {"culture_positive", true}, {"formatted_text", formatted}};
}

// Gives relative paths in sorted order, because a directory walk promises no order and the tests
// compare whole lists. Hidden files are included, so a leftover dot file would show up as a
// difference. A missing root gives an empty list, and empty folders do not appear at all.
QStringList filesBelow(const QString& root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(root).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

// One temporary home serves the whole run, while init() points the storage folder and the config
// file at a new place before each test. The tests then work through newJob() and settings(), which
// both read m_storage.
class TestReviewStore : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Canonical path of the current test's storage folder. It is set in init(), so the helpers
    // below must not be called before that.
    QString m_storage;

    // Parsed afresh on each call from the current folder. The extra keys are written last, so a
    // test can override the two base keys as well as add its own.
    settings::Settings settings(const Json& extra = Json::object()) const
    {
        Json s{{"specimen_dir", toStd(m_storage)}, {"save_specimen", true}};
        for (const auto& [key, value] : extra.items())
            s[key] = value;
        return settings::parse(s);
    }
    // Goes through the real validation, since a candidate cannot be made otherwise, and returns
    // the path of the job file. The job starts as "verifying" and holds two pictures, which later
    // tests meet as capture_p1.png and capture_p2.png.
    QString newJob(const char* formatted = "객담 배양: Staph. aureus 양성")
    {
        return rv::create_job(records::SpecimenResult::validate(candidateArgs(formatted)),
                              {smallImage(qRgb(10, 20, 30)), smallImage(qRgb(40, 50, 60))}, settings());
    }
    QString dashboard() const { return m_storage + QStringLiteral("/_history/quillorbit_dashboard"); }

private Q_SLOTS:
    void initTestCase() { m_home = std::make_unique<test::TempHome>(); }
    void cleanupTestCase() { m_home.reset(); }
    // QtTest runs this before each test function and again before each data row, so the config
    // file is rewritten every time to name the folder just made.
    void init()
    {
        m_storage = m_home->path(QStringLiteral("store-%1").arg(QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(QDir().mkpath(m_storage));
        // The folder has to exist first, as canonicalFilePath() returns an empty string for a
        // missing path. Links are resolved here because the tests compare paths as text, and a
        // temporary folder reached through a link would have two spellings.
        m_storage = QFileInfo(m_storage).canonicalFilePath();
        // The folder is named both here and in settings(). The store needs the config file too:
        // nothingHappensWithoutStorage() drops the key here alone, and housekeeping then does
        // nothing.
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"),
                        "specimen_dir: \"" + m_storage.toUtf8() + "\"\nsave_specimen: true\n");
        // Cleared after the file is written, so that what was read for the previous test's folder
        // does not answer for this one.
        storage::clear_config_cache();
        settings::reset_last_good_config();
    }

    // Newest first by creation; the summary counts effective statuses, an
    // old review_required/registration_missing job as not saved.
    void listingAndSummary()
    {
        const QString saved = newJob();
        // A pause of more than a second puts the jobs in different seconds. With times kept to the
        // second, two jobs made in the same one would have no certain order, and the positions
        // checked below would depend on chance.
        QTest::qSleep(1100);
        const QString old = newJob();
        QTest::qSleep(1100);
        const QString verifying = newJob();
        QVERIFY(rv::mark_saved(saved, m_storage + QStringLiteral("/01234567")));
        QVERIFY(rv::update_job(old, {{"status", "review_required"}, {"reason_code", "registration_missing"}}));
        // It has the job extension and lies beside the real jobs, so the listing does read it. The
        // size of 3 below shows that an unreadable file is left out and does not make the whole
        // listing fail.
        test::writeFile(QFileInfo(saved).absolutePath() + QStringLiteral("/broken.qojob"), "{not json");

        const QList<Json> jobs = rv::list_jobs(settings());
        QCOMPARE(jobs.size(), 3);
        QCOMPARE(json::stringValue(jobs[0], "_job_path"), verifying);
        QCOMPARE(json::stringValue(jobs[2], "_job_path"), saved);
        QCOMPARE(rv::effective_status(jobs[1]), QStringLiteral("not_saved"));
        // The three jobs fall into three different counts. The middle one is stored as
        // review_required, yet that count stays 0 because the reason code moves it to not_saved.
        QCOMPARE(rv::summary(jobs), (Json{{"review_required", 0}, {"not_saved", 1}, {"verifying", 1}, {"saved_today", 1}}));
        // With the clock a day ahead the same saved job is no longer from today, so the count
        // drops from 1 to 0.
        QCOMPARE(rv::summary(jobs, QDateTime::currentDateTime().addDays(1))["saved_today"], Json(0));
        // The limit counts files read: the unreadable one sorts first.
        QCOMPARE(rv::list_jobs(settings(), 2).size(), 1);
    }

    // The listing keeps each file's listing form until the file changes:
    // whatever changed it, the next listing shows the file as it is now.
    void listingFollowsEveryChange()
    {
        // One job for each way a file can change. The rows are checked together at the end, and
        // the change text names the row that failed.
        struct Row {
            const char* change;
            const char* status; // nullptr: not listed
            QString path;
        };
        std::vector<Row> rows{{"updated by the store", "review_required", {}},
                              {"rewritten in place, same size", "resolved_", {}},
                              {"replaced by a broken file", nullptr, {}},
                              {"removed", nullptr, {}},
                              {"made a link", nullptr, {}},
                              {"unchanged", "verifying", {}}};
        for (Row& row : rows)
            row.path = newJob();
        QCOMPARE(rv::list_jobs(settings()).size(), qsizetype(rows.size()));
        // Files changed moments ago are read every time; past that, the
        // listing keeps what it read.
        QTest::qWait(2100);
        // This second listing is the one whose results are kept. Without it the changes below
        // would meet files that are read anew anyway, and the test could not catch a stale entry.
        QCOMPARE(rv::list_jobs(settings()).size(), qsizetype(rows.size()));

        QVERIFY(rv::update_job(rows[0].path, {{"status", "review_required"}}));
        QByteArray bytes = test::readFile(rows[1].path);
        // Both words have nine letters, so the file keeps its size and the listing cannot rely on
        // size to notice the change. The check makes sure there is something to replace.
        QVERIFY(bytes.contains("\"verifying\""));
        bytes.replace("\"verifying\"", "\"resolved_\"");
        // ReadWrite without Truncate writes over the old bytes of the same file, where writing a
        // new file and renaming it would replace the file itself.
        QFile inPlace(rows[1].path);
        QVERIFY(inPlace.open(QIODevice::ReadWrite));
        QCOMPARE(inPlace.write(bytes), bytes.size());
        // Closing flushes QFile's buffer; the listing must not run before the new bytes are in the
        // file.
        inPlace.close();
        test::writeFile(rows[2].path, "{not json");
        QVERIFY(QFile::remove(rows[3].path));
        // The link at the old path leads to a complete, valid job. If the row is missing from the
        // listing, it is because the path is a link and not because the content is bad.
        QVERIFY(QFile::rename(rows[4].path, rows[4].path + QStringLiteral(".moved")));
        QVERIFY(QFile::link(rows[4].path + QStringLiteral(".moved"), rows[4].path));

        QMap<QString, QString> listed;
        for (const Json& job : rv::list_jobs(settings()))
            listed.insert(json::stringValue(job, "_job_path"), json::stringValue(job, "status"));
        for (const Row& row : rows) {
            const QString shown = listed.value(row.path, QStringLiteral("(not listed)"));
            const QString expected = row.status ? QString::fromLatin1(row.status) : QStringLiteral("(not listed)");
            QVERIFY2(shown == expected, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row.change), shown)));
        }
    }

    // Long texts are listed as marked excerpts, the whole stays in the file.
    void listingGivesExcerptsOfLongTexts()
    {
        const QString path = newJob();
        // The phrase has 8 characters, so 2000 copies make 16000. The listing keeps the first 4000
        // and its marker has to give 16000 as the full length.
        const QString text = QStringLiteral("가나다 라마바 ").repeated(2000);
        QVERIFY(rv::update_job(path, {{"clipboard_text", toStd(text)}, {"reason", "짧은 사유"}}));
        const Json listed = rv::list_jobs(settings()).value(0);
        QCOMPARE(json::stringValue(listed, "clipboard_text"),
                 text.left(4000) + QStringLiteral("\n… (긴 내용 · 전체 %1자 중 앞 4000자만 표시)").arg(text.size()));
        // The flag lets a caller tell an excerpt from a whole text without looking for the marker
        // in it.
        QCOMPARE(json::member(listed, rv::LISTED_CLIPBOARD_CUT), Json(true));
        QCOMPARE(json::stringValue(listed, "reason"), QStringLiteral("짧은 사유"));
        QCOMPARE(json::stringValue(*rv::read_job(path), "clipboard_text"), text);
    }

    // A job file is read back to 16 MB: a larger one is refused before it
    // is written (a new job leaves no file and no pictures; a change leaves
    // the job as it was), in words that say why.
    void jobTooLargeToReadBackIsNeverWritten()
    {
        // 9,437,184 characters of three bytes each come to 28,311,552 bytes. The count of
        // characters alone is below 16 MB, so the limit has to be taken on the encoded size for
        // this to be refused.
        const QString big(9 * 1024 * 1024, u'가'); // 27 MB as UTF-8
        try {
            rv::create_issue_job({smallImage(qRgb(1, 2, 3))}, settings(), QStringLiteral("registration_missing"),
                                 QStringLiteral("사유"), big, std::nullopt, std::nullopt);
            QFAIL("written");
        } catch (const durable::WriteError& e) {
            // Only the beginning is compared, up to the opening bracket; the rest of the message
            // is left free.
            QVERIFY2(e.message().startsWith(QStringLiteral("검토 작업 기록이 너무 큽니다 (")), qPrintable(e.message()));
            QCOMPARE(e.errnoValue(), EFBIG);
        }
        // Looks through the whole dashboard folder, so a picture or a hidden temporary file left
        // by the refused job would fail here as well.
        QCOMPARE(filesBelow(dashboard()), QStringList());

        const QString path = newJob();
        const QByteArray before = test::readFile(path);
        QVERIFY_THROWS_EXCEPTION(durable::WriteError, rv::update_job(path, {{"clipboard_text", toStd(big)}}));
        QCOMPARE(test::readFile(path), before);
        QCOMPARE(rv::list_jobs(settings()).size(), 1);
    }

    void findJobRefusesForeignIds_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << "../jobs";
        QTest::newRow("dot") << "20250101_000000_abcdef12.x";
        QTest::newRow("empty") << "";
        QTest::newRow("space") << "2025 0101";
    }
    void findJobRefusesForeignIds()
    {
        QFETCH(QString, id);
        // With a real job in the store, a refusal cannot be explained by a missing or empty jobs
        // folder.
        newJob();
        QVERIFY(!rv::find_job(settings(), id));
    }

    // Comments: trimmed and checked; a promoted one becomes a rule of the
    // job's scope once, a second identical promotion reuses it; numbers that
    // look like a registration number and custom-Auto jobs are refused.
    void commentsAndPromotion()
    {
        // The other arguments still describe a culture. Only this text speaks of lung function,
        // and it is what puts the promoted rule in the scope "pft" below.
        const QString path = newJob("FEV1/FVC 0.62, 폐기능 검사");
        QVERIFY(rv::mark_review_required(path, QStringLiteral("value_mismatch"), QStringLiteral("값 불일치")));

        // Blanks and a line break are all there is, so nothing remains after trimming and the
        // comment counts as empty.
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, rv::add_review_comment(path, settings(), QStringLiteral(" \n "), false));
        try {
            rv::add_review_comment(path, settings(), QString(2001, u'가'), false);
            QFAIL("a comment of 2001 characters was taken");
        } catch (const InvalidValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("검토 코멘트는 2000자 이하로 입력하세요."));
        }
        try {
            rv::add_review_comment(path, settings(), QStringLiteral("등록번호 1234567 확인"), true);
            QFAIL("a registration-like number was promoted");
        } catch (const InvalidValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("등록번호로 보이는 5~8자리 숫자를 제거한 뒤 향후 규칙으로 저장하세요."));
        }
        // The refused promotion must fail before anything is written, so the rules file does not
        // exist yet.
        QVERIFY(!QFileInfo::exists(dashboard() + QStringLiteral("/review_feedback.qofeedback")));

        // Nine digits are outside the refused range of 5 to 8, so 123456789 passes where 1234567
        // did not. The check has to look at the whole run of digits and not at eight of them
        // within it.
        const QString text = QStringLiteral("FEV1/FVC는 소수점 둘째 자리까지 옮긴다. 123456789 는 검사 코드");
        // The leading blanks and the trailing NUL are stripped before storing. That is why the
        // clean text in the next call matches this rule and does not make a second one.
        const auto first = rv::add_review_comment(path, settings(), QStringLiteral("  ") + text + QChar(u'\0'), true);
        QVERIFY(first);
        const auto second = rv::add_review_comment(path, settings(), text, true);
        const auto plain = rv::add_review_comment(path, settings(), QStringLiteral("메모만"), false);
        QVERIFY(second && plain);

        const Json rules = rv::list_feedback_rules(settings());
        QCOMPARE(rules.size(), size_t(1));
        QCOMPARE(rules[0]["scope"], Json("pft"));
        QCOMPARE(rules[0]["reason_code"], Json("value_mismatch"));
        QCOMPARE(rules[0]["comment"], Json(toStd(text)));
        // The job returned by the last call carries all three comments. The first two point to the
        // same rule, and the third, not promoted, has null there.
        const Json comments = (*plain)["review_comments"];
        QCOMPARE(comments.size(), size_t(3));
        QCOMPARE(comments[0]["promoted_rule_id"], rules[0]["rule_id"]);
        QCOMPARE(comments[1]["promoted_rule_id"], rules[0]["rule_id"]);
        QVERIFY(comments[2]["promoted_rule_id"].is_null());
        QVERIFY(QRegularExpression(QStringLiteral("^note_\\d{8}_\\d{6}_[0-9a-f]{6}$"))
                    .match(toQ(comments[0]["comment_id"].get<std::string>()))
                    .hasMatch());
        // The rule's line carries the number 1 and the job's scope, reason code, test and kind in
        // front of the comment. Only the end is compared, so the introduction may change freely.
        QVERIFY(rv::build_feedback_prompt(settings(), QStringLiteral("pft")).endsWith(
            QStringLiteral("1. [scope=pft, reason_code=value_mismatch, test=culture, kind=sputum] ") + text));

        QVERIFY(rv::update_job(path, {{"source_auto", {{"key", "custom_1"}, {"name", "내 Auto"}}}}));
        try {
            rv::add_review_comment(path, settings(), QStringLiteral("다른 규칙"), true);
            QFAIL("a custom Auto's comment was promoted");
        } catch (const InvalidValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(rv::CUSTOM_AUTO_FEEDBACK_PENDING));
        }
        // Still three: a refused promotion does not store its comment as a plain one either.
        QCOMPARE(rv::read_job(path)->at("review_comments").size(), size_t(3));
        // A job file that is gone gives an empty result, not an exception, unlike bad comment
        // text.
        QVERIFY(!rv::add_review_comment(path + QStringLiteral(".gone"), settings(), QStringLiteral("x"), false));
    }

    void closingMovesImagesToTrash()
    {
        const QString path = newJob();
        const QString jobId = rv::job_id_of(path);
        // Closing empties the job's own image list and moves the pictures to a trash folder named
        // after the job. The exact list below also shows that the job file is not moved with them,
        // as it is on expiry.
        const auto closed = rv::mark_resolved(path, settings());
        QVERIFY(closed);
        QCOMPARE((*closed)["status"], Json("resolved"));
        QVERIFY((*closed)["image_paths"].empty());
        QVERIFY(!QFileInfo::exists(rv::review_image_dir(settings(), jobId)));
        QCOMPARE(filesBelow(dashboard() + QStringLiteral("/trash")),
                 (QStringList{jobId + QStringLiteral("/capture_p1.png"), jobId + QStringLiteral("/capture_p2.png")}));
    }

    // The record where the save put it, after the finaliser moved it, or as
    // the finaliser's state file names it; never a path outside the root.
    void savedRecordIsFound()
    {
        const QString stem = QStringLiteral("01234567_20250101_000000_abcdef12");
        Json job{{"regnum", "01234567"}, {"source_stem", toStd(stem)}, {"saved_path", nullptr}};
        // No record exists yet and saved_path is null, so the lookup must come back empty before
        // the finds below mean anything.
        QVERIFY(!rv::resolve_saved_record(job, settings()));

        const QString processed = m_storage + QStringLiteral("/_processed/01234567/") + stem + QStringLiteral(".json");
        test::writeFile(processed, "{}");
        QCOMPARE(rv::resolve_saved_record(job, settings()), std::optional<QString>(processed));
        // Removed so that the next find can only come through the state file.
        QFile::remove(processed);

        // The state file lies beside the storage folder, not in it, and its paths count from that
        // same parent folder.
        const QString holder = QFileInfo(m_storage).absolutePath();
        const QString archived = m_storage + QStringLiteral("/archive/") + stem + QStringLiteral(".json");
        test::writeFile(archived, "{}");
        const QString relative = QDir(holder).relativeFilePath(archived);
        // The file starts with a UTF-8 byte order mark, which the reader has to accept. Its first
        // entry leads out of the root and must be passed over without giving up on the second.
        test::writeFile(holder + QStringLiteral("/_private/specimen_state.json"),
                        "\xEF\xBB\xBF{\"" + stem.toUtf8() + "\": {\"archive_files\": [\"../../etc/passwd\", \""
                            + relative.toUtf8() + "\"]}}");
        QCOMPARE(rv::resolve_saved_record(job, settings()), std::optional<QString>(archived));

        // A stem or number that walks out of the root finds nothing.
        test::writeFile(m_home->path(QStringLiteral("outside.json")), "{}");
        // The file does exist, right beside the storage folder, and saved_path names it directly.
        // An empty result therefore comes from where it lies, not from its absence.
        Json foreign{{"regnum", ".."}, {"source_stem", "outside"}, {"saved_path", toStd(m_home->path("outside.json"))}};
        QVERIFY(!rv::resolve_saved_record(foreign, settings()));
        // This file is in the home that all tests share, where a new storage folder does not leave
        // it behind, so it has to be removed by hand.
        QFile::remove(holder + QStringLiteral("/_private/specimen_state.json"));
    }

    // The rows stand one second to either side of 600 s, the limit that applies when the settings
    // name none.
    void staleVerifications_data()
    {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("status");
        QTest::newRow("599 s") << 599 << "verifying";
        QTest::newRow("601 s") << 601 << "review_required";
    }
    void staleVerifications()
    {
        QFETCH(int, seconds);
        QFETCH(QString, status);
        const QString path = newJob();
        // The clock starts from the job's own stored time, so the result does not depend on how
        // long the test takes.
        const QDateTime updated = QDateTime::fromString(toQ(rv::read_job(path)->at("updated_at").get<std::string>()), Qt::ISODate);
        const rv::HousekeepingCounts counts = rv::maintain_jobs(settings(), updated.addSecs(seconds));
        const Json job = *rv::read_job(path);
        QCOMPARE(json::stringValue(job, "status"), status);
        QCOMPARE(counts.interrupted, status == QLatin1String("verifying") ? 0 : 1);
        if (counts.interrupted) {
            QCOMPARE(job["reason_code"], Json("interrupted"));
            QCOMPARE(job["reason"], Json("저장 검증이 완료되지 않은 채 중단되었습니다."));
        }
    }

    // A saved job 61 days old goes to the trash with its images; seven days
    // later the trash entry is deleted. Jobs needing review never expire.
    void expiryAndTrashPurge()
    {
        const QString saved = newJob();
        const QString open = newJob();
        const QString jobId = rv::job_id_of(saved);
        QVERIFY(rv::mark_saved(saved, m_storage + QStringLiteral("/01234567")));
        QVERIFY(rv::mark_review_required(open, QStringLiteral("value_mismatch"), QStringLiteral("값")));
        const QDateTime now = QDateTime::currentDateTime();

        // 59 and 61 days lie on either side of the 60-day limit in force when the settings name
        // none.
        QCOMPARE(rv::maintain_jobs(settings(), now.addDays(59)).expired, 0);
        const rv::HousekeepingCounts moved = rv::maintain_jobs(settings(), now.addDays(61));
        QCOMPARE(moved.expired, 1);
        // An entry moved in this run must not be deleted in the same run.
        QCOMPARE(moved.trash_purged, 0);
        QVERIFY(!QFileInfo::exists(saved));
        QVERIFY(QFileInfo::exists(open));
        QCOMPARE(filesBelow(dashboard() + QStringLiteral("/trash")),
                 (QStringList{jobId + QStringLiteral("/") + jobId + QStringLiteral(".qojob"),
                              jobId + QStringLiteral("/capture_p1.png"), jobId + QStringLiteral("/capture_p2.png")}));

        // The trash age counts from the clock given at the move, day 61. Counted from the real
        // time of the files, the entry would be 67 days old here and already gone; as it is, it is
        // 6 days old now and 8 at the next call.
        QCOMPARE(rv::maintain_jobs(settings(), now.addDays(61 + 6)).trash_purged, 0);
        QCOMPARE(rv::maintain_jobs(settings(), now.addDays(61 + 8)).trash_purged, 1);
        QCOMPARE(filesBelow(dashboard() + QStringLiteral("/trash")), QStringList());
        QVERIFY(QFileInfo::exists(open));

        // The retention counts from the setting; an older key stands in for it.
        const QString later = newJob();
        // Four days would be far too early under the 60-day limit, so the one expiry here shows
        // that the older key's 3 days are used.
        QVERIFY(rv::mark_saved(later, m_storage));
        QCOMPARE(rv::maintain_jobs(settings({{"review_compact_days", 3}}), now.addDays(4)).expired, 1);
    }

    // Text, a fraction and a list holding a whole number. Each must raise an error; falling back
    // to a default could expire or delete jobs at a time nobody set.
    void settingsThatAreNoWholeNumberFail_data()
    {
        QTest::addColumn<Json>("extra");
        QTest::newRow("stale text") << Json{{"review_stale_seconds", "soon"}};
        QTest::newRow("retention fraction") << Json{{"review_retention_days", 1.5}};
        QTest::newRow("trash list") << Json{{"review_trash_days", Json::array({7})}};
    }
    void settingsThatAreNoWholeNumberFail()
    {
        QFETCH(Json, extra);
        newJob();
        QVERIFY_THROWS_EXCEPTION(InvalidValueError, rv::maintain_jobs(settings(extra)));
    }

    void nothingHappensWithoutStorage()
    {
        const QString path = newJob();
        // Only the config file loses the folder; settings() still names it. The cache must be
        // cleared after this, or the old folder could still be found.
        test::writeFile(m_home->baseDir() + QStringLiteral("/config.yaml"), "save_specimen: true\n");
        storage::clear_config_cache();
        // 400 days is past the limits for stale verification and for expiry, so zero counts can
        // only come from the missing storage.
        const rv::HousekeepingCounts counts = rv::maintain_jobs(settings(), QDateTime::currentDateTime().addDays(400));
        QCOMPARE(counts.interrupted + counts.expired + counts.trash_purged, 0);
        QCOMPARE(json::stringValue(*rv::read_job(path), "status"), QStringLiteral("verifying"));
        QVERIFY_THROWS_EXCEPTION(PermissionDeniedError, rv::mark_resolved(path, settings()));
    }
};

// QImage needs no GUI application, so the test runs without a display. The moc include below is
// needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestReviewStore)
#include "test_review_store.moc"
