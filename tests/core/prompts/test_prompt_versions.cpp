// Saved versions, recovery copies and the version window's rows, on real
// files in a temporary folder.
#include "base/sha256_hex.h"
#include "core/prompts/prompt_versions.h"
#include "store_test_support.h"
#include "temp_home.h"

#include <QFileInfo>
#include <QtTest>
#include <thread>

using qo::Json;
using namespace qo::prompts;
using namespace qo::test;

namespace {

// The text holds CASE 1 and CASE 3 only, so a component list can name all of them, some of them,
// or one that is absent. It ends with a newline, so lines appended to it start on their own line.
const char* const kCases = "공통 규칙\n### CASE 1: PFT\nPFT 섹션.\n### CASE 3: 유발\n유발 섹션.\n";

// A null argument leaves auto_components out altogether, which the rows below treat as every CASE
// in use.
Json legacyAuto(const Json& components = Json())
{
    Json e = entry("시스템", kCases);
    if (!components.is_null())
        e["auto_components"] = components;
    return e;
}

Json smallPack(const char* user = "첫 줄\n둘째 줄")
{
    Json pack = Json::object();
    pack["document_discharge"] = entry("퇴원 시스템", user);
    return pack;
}

// The range is half-open: lines(0, 3, "옛") gives 옛 0, 옛 1 and 옛 2, with no newline after the last.
QString lines(int from, int to, const char* word)
{
    QStringList out;
    for (int i = from; i < to; ++i)
        out << QStringLiteral("%1 %2").arg(QString::fromUtf8(word)).arg(i);
    return out.join('\n');
}

} // namespace

class TestPromptVersions : public QObject {
    Q_OBJECT

    std::unique_ptr<TempHome> m_home;
    QString m_folder;

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no test sees files saved
    // by another.
    void init()
    {
        m_home = std::make_unique<TempHome>();
        m_folder = backup_folder(m_home->path("store"));
    }
    void cleanup() { m_home.reset(); }

    void savedVersionsIncreaseAndKeepThirty()
    {
        QStringList paths;
        // The number is also the user text, so the last of the 31 saves can be recognised by its
        // content, "30".
        for (int i = 0; i < 31; ++i)
            paths << record_version(m_folder, smallPack(qPrintable(QString::number(i))), QStringLiteral("  새   Auto\n추가 "));
        // Names are compared as text, which matches save order because their digit groups have
        // fixed widths. The strict comparison also demands different names for saves made within
        // the same second.
        for (int i = 1; i < paths.size(); ++i)
            QVERIFY2(QFileInfo(paths[i]).fileName() > QFileInfo(paths[i - 1]).fileName(), qPrintable(paths[i]));
        const QStringList kept = backups(QDir(m_folder).filePath("versions"));
        QCOMPARE(kept.size(), KEEP);
        // The list runs newest first, and pruning drops the oldest file.
        QCOMPARE(kept.first(), paths.last());
        QVERIFY(!kept.contains(paths.first()));
        QVERIFY(QFileInfo(paths.last()).fileName().contains(QRegularExpression("^prompts_\\d{8}_\\d{6}_\\d{6}\\.yaml$")));
        // Runs of spaces and the line break in the reason become single spaces, and both ends are
        // trimmed.
        QCOMPARE(read_reason(paths.last()), QStringLiteral("새 Auto 추가"));
        // The value must come back as a string; a YAML round trip that turned it into the number
        // 30 would fail here.
        QCOMPARE(load(paths.last())["document_discharge"]["user"], Json("30"));
        QVERIFY(saved_at(paths.last()).has_value());
    }

    void recoveryCopyIsWrittenOnce()
    {
        const QString first = preserve_current(m_folder, smallPack());
        const QDateTime written = QFileInfo(first).lastModified();
        // Time passes so a rewrite would show in the file time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Equal content must lead to the same path without touching the file.
        QCOMPARE(preserve_current(m_folder, smallPack()), first);
        QCOMPARE(QFileInfo(first).lastModified(), written);
        // The name is the SHA-256 of the file's own bytes, so a later call can tell whether the
        // content still belongs to it.
        QCOMPARE(QFileInfo(first).fileName(), qo::sha256_hex(readFile(first)) + ".yaml");
        // Keys sorted, Korean kept as itself.
        QVERIFY(readFile(first).contains("퇴원 시스템"));

        // Same name, other content: the save is stopped.
        writeFile(first, "document_discharge: {system: 다른, user: 내용}\n");
        try {
            // The pack still maps to the same name, but the file there now holds other text, so
            // the call must throw rather than return the path.
            preserve_current(m_folder, smallPack());
            QFAIL("accepted a mismatching recovery copy");
        } catch (const qo::InvalidValueError& error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("복원 안전 사본의 내용이 일치하지 않습니다."));
        }
    }

    void versionListRows()
    {
        const Json current = smallPack("지금 내용");
        record_version(m_folder, smallPack("예전 내용"), "예전 저장");
        const QString same = record_version(m_folder, current, "지금과 같은 저장");
        // This is valid YAML but a list, not a mapping of prompts. Its 2024 name sorts it behind
        // the two versions saved just now.
        writeFile(QDir(m_folder).filePath("versions/prompts_20240101_010101_000001.yaml"), "- 목록\n");
        // The shorter name without the last digit group, placed outside the versions folder, makes
        // this a legacy row.
        writeFile(QDir(m_folder).filePath("prompts_20230505_101010.yaml"), qo::yaml::dump(smallPack("아주 예전")));
        preserve_current(m_folder, smallPack("복원 전"));

        const QList<Backup> rows = version_history(m_folder, current);
        // Five files plus the current row would make six, but the saved version equal to the
        // current pack is folded into that row.
        QCOMPARE(rows.size(), 5);
        QCOMPARE(rows[0].kind, QStringLiteral("current"));
        QCOMPARE(rows[0].saved_at, saved_at(same)); // the equal saved version lends its time
        QCOMPARE(rows[1].reason, QStringLiteral("예전 저장"));
        QCOMPARE(summary(rows[1].changes), QStringLiteral("document_discharge User 1줄 수정"));
        QCOMPARE(rows[2].reason, QStringLiteral("읽을 수 없는 기록"));
        // No change list at all means unreadable, which differs from an empty list, meaning
        // nothing changed.
        QVERIFY(!rows[2].changes);
        QCOMPARE(summary(rows[2].changes), QStringLiteral("읽을 수 없는 백업"));
        QCOMPARE(rows[3].kind, QStringLiteral("legacy"));
        QCOMPARE(rows[3].reason, QStringLiteral("기존 보관본"));
        QCOMPARE(rows[4].kind, QStringLiteral("recovery"));
        QCOMPARE(version_label(rows[0]), QStringLiteral("현재 사용 중"));
        // A recovery copy is named by its hash, so the name offers no save time to show.
        QCOMPARE(version_label(rows[4]), QStringLiteral("복원 안전 사본 · 저장 시각 미확인"));
        // The time shown comes from the file name: 20230505_101010 becomes 5월 5일 10:10.
        QCOMPARE(version_label(rows[3], QDateTime(QDate(2024, 2, 1), QTime(9, 0))),
                 QStringLiteral("5월 5일 10:10 보관 · 저장 시각 미확인"));
    }

    void describeChanges_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("restore");
        QTest::addColumn<QString>("text");
        const auto pack = [](const Json& e) { return qo::json::dumpsBytes(Json{{"default", e}}); };
        Json fiveLines = legacyAuto();
        // Both texts share the CASE part, so only the tails differ. Three old lines against five
        // new ones count as 5 edited lines, not 8.
        fiveLines["user"] = QString(QString::fromUtf8(kCases) + lines(0, 3, "옛")).toStdString();
        Json changed = legacyAuto();
        changed["user"] = QString(QString::fromUtf8(kCases) + lines(0, 5, "새")).toStdString();
        QTest::newRow("three removed, five added") << pack(fiveLines) << pack(changed) << false << "User 5줄 수정";
        // Listing every CASE in text order is the same composition: nothing to name.
        QTest::newRow("every CASE listed counts as all")
            << pack(legacyAuto()) << pack(legacyAuto(Json::array({"1", "3"}))) << false << "변경";
        QTest::newRow("unchanged") << pack(legacyAuto()) << pack(legacyAuto()) << false << "";
        // The total of 2 is counted from the CASE headings in the text, while CASE 3 is shown by
        // its examination name instead of its heading.
        QTest::newRow("composition narrowed") << pack(legacyAuto()) << pack(legacyAuto(Json::array({"3"}))) << false
                                              << "사용 항목: 전체 2개 → 기관지유발검사";
        // CASE 9 has no section in the text and is shown by its number. The restore flag words the
        // change as now and after restoring.
        QTest::newRow("composition on restore") << pack(legacyAuto(Json::array({"9"}))) << pack(legacyAuto()) << true
                                                << "사용 항목: 지금 CASE 9 → 복원 후 전체 2개";
        Json reviewed = legacyAuto();
        // Two entries in the list give the 2곳 in both rows below, which differ only in the restore
        // flag.
        reviewed["auto_review"] = {{"changes", Json::array({1, 2})}};
        QTest::newRow("review added") << pack(legacyAuto()) << pack(reviewed) << false << "AI 검토 결과 저장(수정 2곳)";
        QTest::newRow("review returns on restore") << pack(legacyAuto()) << pack(reviewed) << true
                                                   << "AI 검토 수정 2곳이 다시 적용됨";
        // The model is neither System nor User text, so it is counted among the other settings.
        Json other = legacyAuto();
        other["model"] = "x";
        other["system"] = "다른 시스템";
        QTest::newRow("fields and others") << pack(legacyAuto()) << pack(other) << false
                                           << "System 1줄 수정 · 그 밖의 설정 1가지 변경";
        QTest::newRow("added") << QByteArray("{}") << pack(legacyAuto()) << false << "추가";
        QTest::newRow("gone on restore") << pack(legacyAuto()) << QByteArray("{}") << true << "복원하면 없어짐";
    }
    void describeChanges()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(bool, restore);
        QFETCH(QString, text);
        const QList<Change> changes = describe_changes(qo::json::parse(before), qo::json::parse(after), Json::object(), restore);
        // An empty expected text stands for no change entry at all, not for an entry with empty
        // text.
        if (text.isEmpty()) {
            QVERIFY(changes.isEmpty());
            return;
        }
        // Several changed fields of one prompt still make one entry, with their descriptions
        // joined in its text.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes[0].name, QStringLiteral("Auto"));
        QCOMPARE(changes[0].text, text);
    }

    void summaryAndTimes()
    {
        const QList<Change> changes = {{"A", "추가", "a"}, {"B", "삭제", "b"}, {"C", "변경", "c"}, {"D", "변경", "d"}};
        // The first two changes are named and the other two only counted.
        QCOMPARE(summary(changes), QStringLiteral("A 추가 / B 삭제 외 2건"));
        QCOMPARE(summary(QList<Change>()), QStringLiteral("바뀐 내용 없음"));
        const QDateTime now(QDate(2026, 3, 2), QTime(9, 5));
        QCOMPARE(when(std::nullopt, now), QStringLiteral("시각 모름"));
        QCOMPARE(when(QDateTime(QDate(2026, 3, 2), QTime(8, 4)), now), QStringLiteral("오늘 08:04"));
        // Yesterday goes by calendar date: 23:59 is only about nine hours before 09:05, yet it is
        // not today.
        QCOMPARE(when(QDateTime(QDate(2026, 3, 1), QTime(23, 59)), now), QStringLiteral("어제 23:59"));
        QCOMPARE(when(QDateTime(QDate(2026, 1, 9), QTime(7, 0)), now), QStringLiteral("1월 9일 07:00"));
    }

    void restoreViewLines()
    {
        const Json current = smallPack("하나\n둘\n셋");
        // The third line differs only by trailing spaces and must show as unchanged.
        const Json backup = smallPack("하나\n둘 바뀜\n셋   ");
        const QList<DiffLine> view = restore_view(current, backup, "document_discharge");
        const QList<DiffLine> expected = {{"title", "System"}, {"same", "퇴원 시스템"}, {"title", "User"},
                                          {"same", "하나"},     {"del", "둘"},          {"add", "둘 바뀜"},
                                          {"same", "셋"}};
        QCOMPARE(view, expected);
        // A key found in neither pack gives an empty view, without even the titles.
        QVERIFY(restore_view(current, backup, "missing").isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPromptVersions)
#include "test_prompt_versions.moc"
