// The previous-work reader over a storage folder written by the job writers
// themselves (history.log and work records), then edited the ways a damaged,
// moved or tampered folder looks.

#include "core/assistant/previous_work_reader.h"
#include "core/jobs/history_paths.h"
#include "core/jobs/work_records.h"
#include "base/errors.h"
#include "core/prompts/store_binding.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "temp_home.h"
#include "utils/paths.h"
#include "utils/state_file.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

#include <unistd.h>

using namespace qo;
using namespace qo::assistant;

namespace {

// The account the tests log in with. The test keeps a raw pointer to it, so it can change the
// token while the object is installed.
class Account : public prompts::AccountSource {
public:
    // Set to token-1 in init, the same token the identity is bound with. The account-changed row
    // replaces it after the job is written.
    std::optional<QString> token;
    std::optional<QString> member_token() override { return token; }
    // Must stay equal to the address passed to bind_identity in init, as both describe the same
    // login.
    std::optional<QString> update_base_url() override { return QStringLiteral("https://account.example.test"); }
    bool update_token_present() override { return true; }
};

// Makes each page of a job different: the width is 40 + n and the hue steps by 40 degrees. Page 1
// is 41 pixels wide with hue 40, page 9 is 49 wide and its hue wraps to 0.
QImage page(int n)
{
    QImage image(40 + n, 30, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(n * 40 % 360, 200, 200));
    return image;
}

// One way to alter a finished job before loading it. The data table carries the value as an int
// and the test casts it back, so each value needs a row in the table and a case in the switch.
enum Edit {
    Untouched,
    Expired,
    OtherId,
    LeadingZero,
    RepeatedPage,
    NinePhotos,
    CountDiffers,
    DamagedPng,
    LinkedResult,
    HardLinkedPage,
    MovedStorage,
    LinkedRecords,
    BlankAnswer,
    NoStorage,
    AccountChanged,
};

} // namespace

class TestPreviousWorkReader : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // What was installed before init. cleanup puts both back, so nothing of this test stays
    // installed.
    std::unique_ptr<platform::Platform> m_oldPlatform;
    std::unique_ptr<prompts::AccountSource> m_oldSource;
    // Not owned: the installed source owns the object. The pointer is good only from init until
    // cleanup swaps that source out.
    Account* m_account = nullptr;
    Json m_config;
    QString m_log;

    // Parsed anew on each call, so a change to m_config shows only in settings made after it. The
    // moved-storage case depends on this.
    settings::Settings config() const { return settings::parse(m_config); }

    // Writes one job the way the capture road does: record, then history block.
    jobs::HistoryEntry writeJob(const QString& ts, const QString& answer, int images, const QString& id = {},
                                const QString& mode = QStringLiteral("default"))
    {
        QList<QImage> pages;
        for (int i = 1; i <= images; ++i)
            pages << page(i);
        // With an id given, no record is saved and the pages are dropped. The images argument then
        // only sets the count written to the history entry.
        jobs::HistoryMetadata meta;
        meta.mode = mode;
        meta.label = mode == QLatin1String("default") ? QStringLiteral("AUTO") : QStringLiteral("경과기록");
        meta.images = images;
        meta.model = QStringLiteral("gemini-3.7-flash");
        // A record delivered again is named by a second history entry.
        meta.record = id.isEmpty() ? jobs::save_work_record(pages, answer, ts, meta, config()) : id;
        // The block comes last because it carries the record id, which exists only once the record
        // has been saved.
        jobs::append_history_block(m_log, jobs::history_block(ts, meta, answer));
        return newest();
    }

    // Takes the entry as the reader parses it back from the log, not as it was written. The list
    // must not be empty, and the reader must give the newest first.
    jobs::HistoryEntry newest() const { return PreviousWorkReader(config()).entries().front(); }
    // The result is dereferenced unchecked, so call this only while the record's folder still
    // resolves.
    QString folderOf(const jobs::HistoryEntry& e) const { return *jobs::resolve_record(config(), e.record); }

private Q_SLOTS:
    // QtTest runs init and cleanup around each data row too, so every row gets its own home, login
    // and storage folder, and one row's damage can't reach the next.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_oldPlatform = platform::install(std::make_unique<platform::fake::FakePlatform>());
        auto account = std::make_unique<Account>();
        m_account = account.get();
        m_oldSource = prompts::install_account_source(std::move(account));
        m_account->token = QStringLiteral("token-1");
        // Both caches may still hold values from an earlier home, so they are cleared before any
        // path or setting is resolved here.
        paths::reset_base_dir_cache();
        storage::clear_config_cache();
        QDir().mkpath(m_home->path("storage"));
        m_config = Json::object();
        m_config["specimen_dir"] = toStd(m_home->path("storage"));
        // Resolved once from the first storage folder. Later changes to m_config do not move it.
        m_log = jobs::resolve_history_path(config(), jobs::HISTORY_FILE_KEY);
        Json member = Json::object();
        member["user_id"] = "user-1";
        member["account_id"] = "acc-1";
        member["label"] = "진료과 계정";
        QVERIFY(!prompts::bind_identity(member, "https://account.example.test", "token-1").is_null());
    }
    void cleanup()
    {
        // The test's Account goes away with this swap, so m_account must not be used afterwards.
        prompts::install_account_source(std::move(m_oldSource));
        platform::install(std::move(m_oldPlatform));
        m_home.reset();
        paths::reset_base_dir_cache();
    }

    // Six history blocks give four entries. Three blocks share the first record's id and only the
    // newest of them is listed, while the two blocks without an id both stay.
    void listsEachJobOnceNewestFirst()
    {
        const auto first = writeJob("2026-03-01 09:00:00", "첫 답변", 1);
        writeJob("2026-03-01 09:05:00", "다른 작업", 2);
        // The same record delivered twice more (a retry rewrote it).
        writeJob("2026-03-01 09:10:00", "두 번째 답변", 1, first.record);
        writeJob("2026-03-01 09:20:00", "세 번째 답변", 1, first.record);
        // An entry from before work records: no id, always kept.
        jobs::HistoryMetadata legacy;
        legacy.images = 0;
        jobs::append_history_block(m_log, jobs::history_block("2026-03-01 09:30:00", legacy, "기록 없는 답변"));
        jobs::append_history_block(m_log, jobs::history_block("2026-03-01 09:31:00", legacy, "기록 없는 답변 2"));

        const PreviousWorkReader reader(config());
        const auto entries = reader.entries();
        QStringList texts;
        for (const auto& e : entries)
            texts << e.text;
        QCOMPARE(texts, (QStringList{"기록 없는 답변 2", "기록 없는 답변", "세 번째 답변", "다른 작업"}));
        QCOMPARE(reader.availability(entries[2]), QString());
        QCOMPARE(reader.availability(entries[0]), QStringLiteral("원본 사진이 없거나 보관 기간이 끝난 작업입니다."));

        // Index 3 is the oldest entry left, the two-photo job from 09:05.
        const PreviousWork work = reader.load(entries[3]);
        QCOMPARE(work.answer, QStringLiteral("다른 작업"));
        QCOMPARE(work.images.size(), 2);
        QCOMPARE(work.timestamp, QStringLiteral("2026-03-01 09:05:00"));
        QCOMPARE(work.model, QStringLiteral("gemini-3.7-flash"));
        QCOMPARE(work.mode_key, QStringLiteral("default"));
        // The bytes are the stored file's, unchanged.
        QFile stored(QDir(folderOf(entries[3])).filePath("capture_p2.png"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(work.images[1], stored.readAll());
    }

    // Pairs each edit with the exact text the load must fail with. An empty message means the load
    // must succeed.
    void refusesBadInput_data()
    {
        QTest::addColumn<int>("edit");
        QTest::addColumn<QString>("message");
        const QString missingFile = "원본 파일이 없거나 경로가 올바르지 않습니다.";
        const QString badList = "원본 사진 목록이 올바르지 않습니다.";
        const QString expired = "원본 사진이 없거나 보관 기간이 끝난 작업입니다.";
        QTest::newRow("untouched") << int(Untouched) << QString();
        QTest::newRow("expired folder") << int(Expired) << expired;
        QTest::newRow("record of another id") << int(OtherId) << "작업과 원본 기록이 일치하지 않습니다.";
        QTest::newRow("leading zero") << int(LeadingZero) << badList;
        QTest::newRow("repeated page") << int(RepeatedPage) << badList;
        QTest::newRow("nine photos") << int(NinePhotos)
                                     << "이 작업의 사진은 9장입니다. 도우미에는 최대 8장까지 불러올 수 있습니다.";
        QTest::newRow("count differs") << int(CountDiffers) << "사진 수가 기록과 다릅니다. 전체 원본을 확인하세요.";
        QTest::newRow("damaged png") << int(DamagedPng) << "원본 사진을 읽을 수 없습니다 (capture_p2.png). 파일이 손상되었습니다.";
        QTest::newRow("result is a link") << int(LinkedResult) << missingFile;
        QTest::newRow("page hard-linked outside") << int(HardLinkedPage) << missingFile;
        QTest::newRow("moved storage") << int(MovedStorage) << expired;
        QTest::newRow("records folder is a link") << int(LinkedRecords) << expired;
        QTest::newRow("blank answer") << int(BlankAnswer) << "저장된 답변이 비어 있습니다.";
        QTest::newRow("account changed") << int(AccountChanged) << "로그인 계정이 변경되었습니다. 이전 작업 목록을 다시 여세요.";
        QTest::newRow("no storage folder") << int(NoStorage) << "로그인과 작업 기록 보관 폴더를 확인하세요.";
    }
    void refusesBadInput()
    {
        QFETCH(int, edit);
        QFETCH(QString, message);
        // A copy, so the cases below can change its image_count without touching the log.
        jobs::HistoryEntry entry = writeJob("2026-03-02 10:00:00", "혈압 130/80", 2);
        // Looked up before the edit, since some edits leave the record unresolvable.
        const QString folder = folderOf(entry);
        const PreviousWorkReader reader(config());
        // Changes record.json alone. The history entry and the page files keep their state, so a
        // case that needs them to agree must change them as well.
        const auto rewriteRecord = [&](const std::function<void(Json&)>& change) {
            Json record = *json::readObjectFile(QDir(folder).filePath("record.json"));
            change(record);
            test::writeFile(QDir(folder).filePath("record.json"), json::dumpsBytes(record));
        };
        switch (Edit(edit)) {
        case Untouched:
            break;
        case Expired:
            QVERIFY(QDir(folder).removeRecursively());
            break;
        case OtherId:
            rewriteRecord([](Json& r) { r["id"] = "0123456789abcdef0123456789abcdef"; });
            break;
        case LeadingZero:
            // The file is renamed along with the list, so the listed name does exist and only its
            // form, p02 instead of p2, can be refused.
            QVERIFY(QFile::rename(QDir(folder).filePath("capture_p2.png"), QDir(folder).filePath("capture_p02.png")));
            rewriteRecord([](Json& r) { r["images"] = Json::array({"capture_p1.png", "capture_p02.png"}); });
            break;
        case RepeatedPage:
            // The list still has two names, matching the entry's count, so the repeat is the only
            // fault.
            rewriteRecord([](Json& r) { r["images"] = Json::array({"capture_p1.png", "capture_p1.png"}); });
            break;
        case NinePhotos: {
            Json names = Json::array();
            for (int i = 1; i <= 9; ++i) {
                QVERIFY(page(i).save(QDir(folder).filePath(QStringLiteral("capture_p%1.png").arg(i)), "PNG"));
                names.push_back(toStd(QStringLiteral("capture_p%1.png").arg(i)));
            }
            rewriteRecord([&](Json& r) { r["images"] = names; });
            // Files, list and entry all say nine, so the count check has nothing to object to and
            // the limit of eight is what refuses the load.
            entry.image_count = 9;
            break;
        }
        case CountDiffers:
            // Here the entry says three while the record still lists two.
            entry.image_count = 3;
            break;
        case DamagedPng: {
            QFile png(QDir(folder).filePath("capture_p2.png"));
            QVERIFY(png.open(QIODevice::ReadWrite));
            const QByteArray bytes = png.readAll();
            // Keeps the first half, so the file still begins like a PNG. Recognising it by its
            // opening bytes would not be enough.
            QVERIFY(png.resize(bytes.size() / 2));
            break;
        }
        case LinkedResult:
            test::writeFile(m_home->path("elsewhere.txt"), "다른 환자의 답변");
            QVERIFY(QFile::remove(QDir(folder).filePath("result.txt")));
            // The link's target exists and is readable, so a plain existence check would pass.
            QVERIFY(QFile::link(m_home->path("elsewhere.txt"), QDir(folder).filePath("result.txt")));
            break;
        case HardLinkedPage:
            QVERIFY(page(7).save(m_home->path("outside.png"), "PNG"));
            QVERIFY(QFile::remove(QDir(folder).filePath("capture_p1.png")));
            // A hard link is no symbolic link and looks like a regular file. The picture is valid
            // too, so what sets it apart is its second name outside the folder.
            QCOMPARE(::link(QFile::encodeName(m_home->path("outside.png")).constData(),
                            QFile::encodeName(QDir(folder).filePath("capture_p1.png")).constData()),
                     0);
            break;
        case MovedStorage: {
            // A new storage folder whose _history is the old folder's, linked.
            QDir().mkpath(m_home->path("newstorage"));
            // The old files can still be reached through the link, yet the record must count as
            // gone.
            QVERIFY(QFile::link(m_home->path("storage/_history"), m_home->path("newstorage/_history")));
            m_config["specimen_dir"] = toStd(m_home->path("newstorage"));
            break;
        }
        case LinkedRecords: {
            // Swapped for a link to another records folder of the same storage.
            QVERIFY(QDir().mkpath(m_home->path("storage/other")));
            // The records move first and the link then takes their old place, so the old path
            // still leads to the same files.
            QVERIFY(QDir().rename(m_home->path("storage/_history/work_records"),
                                  m_home->path("storage/other/work_records")));
            QVERIFY(QFile::link(m_home->path("storage/other/work_records"),
                                m_home->path("storage/_history/work_records")));
            break;
        }
        case BlankAnswer:
            // An answer of nothing but white space counts as empty, though the file has bytes in
            // it.
            test::writeFile(QDir(folder).filePath("result.txt"), " \n\t\n");
            break;
        case AccountChanged:
            // The identity stays bound to token-1, so the login no longer matches it.
            m_account->token = QStringLiteral("someone-else");
            break;
        case NoStorage:
            QVERIFY(QDir(m_home->path("storage")).removeRecursively());
            break;
        }
        const auto attempt = [&] {
            // A moved folder is read by a reader of the new settings.
            if (Edit(edit) == MovedStorage)
                return PreviousWorkReader(config()).load(entry);
            return reader.load(entry);
        };
        // The unedited job must load both photos. This shows that the refusals in the other rows
        // come from their edits.
        if (message.isEmpty()) {
            QCOMPARE(attempt().images.size(), 2);
            return;
        }
        // The picker greys out exactly the rows that cannot load for want of their folder.
        if (message == QStringLiteral("원본 사진이 없거나 보관 기간이 끝난 작업입니다.")) {
            // Reached by three rows: expired folder, moved storage and linked records. The list
            // must give the same text as the failed load.
            const QString shown = Edit(edit) == MovedStorage ? PreviousWorkReader(config()).availability(entry)
                                                             : reader.availability(entry);
            QCOMPARE(shown, message);
        }
        // Only Error is caught, and its text must match the row exactly. A load that returns
        // normally fails the test.
        try {
            attempt();
            QFAIL("the load was not refused");
        } catch (const Error& error) {
            QCOMPARE(QString::fromStdString(error.what()), message);
        }
    }
};

QTEST_GUILESS_MAIN(TestPreviousWorkReader)
#include "test_previous_work_reader.moc"
