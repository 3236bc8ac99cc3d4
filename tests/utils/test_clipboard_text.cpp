// The clipboard form of delivered text, the copy and the last-result file.
#include "fake_desktop_session.h"
#include "utils/clipboard_text.h"
#include "base/errors.h"
#include "utils/storage_policy.h"
#include "utils/paths.h"
#include "utils/settings.h"

#include <QDir>
#include <QtTest>

using namespace qo;
using qo::platform::System;

// Each test, and each data row, runs in a fresh fake session holding a temporary home, a chosen
// system and a recording clipboard. Storage starts out refused, so a test that expects something
// on disk has to call allowStorage(true) first. Loading has three outcomes to keep apart: text, an
// empty string when storage is refused, and nullopt when there is no usable result.
class TestClipboardText : public QObject {
    Q_OBJECT

private:
    // Made in init() and dropped in cleanup(), so it is valid only while a test runs.
    std::unique_ptr<test::FakeDesktopSession> m_session;

    // Storing content is allowed once config.yaml names an existing absolute folder.
    void allowStorage(bool allowed)
    {
        // The folder is made in either case; only the specimen_dir entry in config.yaml decides
        // whether storage is allowed.
        const QString folder = m_session->home.path(QStringLiteral("records"));
        QDir().mkpath(folder);
        test::writeFile(m_session->home.baseDir() + QStringLiteral("/config.yaml"),
                        allowed ? ("specimen_dir: \"" + folder.toUtf8() + "\"\n") : QByteArray("show_notification: true\n"));
        // The configuration is cached, so without this a check could still go by the file's
        // earlier content.
        storage::clear_config_cache();
    }

private Q_SLOTS:
    // QtTest calls this before every data row too, so no row sees the files or copies of the one
    // before.
    void init()
    {
        m_session = std::make_unique<test::FakeDesktopSession>();
        allowStorage(false);
    }

    void cleanup()
    {
        m_session.reset();
        // Cleared after the session is gone, so that the next test cannot be answered from this
        // one's configuration.
        storage::clear_config_cache();
    }

    // CRLF, a lone CR and LF each count as one line end and come out in the system's form. One is
    // added at the end only if the text is not empty and has none there.
    void formatsText_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("adds one line end") << false << "abc" << "abc\n";
        QTest::newRow("keeps a final LF") << false << "abc\n" << "abc\n";
        QTest::newRow("empty stays empty") << false << "" << "";
        // Only a missing line end is added; extra ones are not trimmed.
        QTest::newRow("two final LFs stay two") << false << "abc\n\n" << "abc\n\n";
        QTest::newRow("mixed line ends become LF") << false << "a\r\nb\rc" << "a\nb\nc\n";
        QTest::newRow("final CR counts as a line end") << false << "abc\r" << "abc\n";
        // The CRLF already in the input stays a single pair and does not grow to CR CR LF, while
        // the lone LF and the lone CR each become CRLF.
        QTest::newRow("windows: CRLF everywhere") << true << "a\nb\r\nc\rd" << "a\r\nb\r\nc\r\nd\r\n";
        QTest::newRow("windows: final CRLF kept once") << true << "abc\r\n" << "abc\r\n";
        QTest::newRow("windows: empty stays empty") << true << "" << "";
    }
    void formatsText()
    {
        QFETCH(bool, windows);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The line ends follow the faked system, not the machine the test runs on, so both forms
        // are tested everywhere.
        m_session->platformFake->systemValue = windows ? System::Windows : System::Linux;
        QCOMPARE(clipboard_text::format_clipboard_text(input), expected);
    }

    // A copy is marked to stay out of the clipboard history only when storage is refused and the
    // system supports the mark.
    void copyKeepsContentOutOfHistoryWithoutStorage_data()
    {
        QTest::addColumn<bool>("storage");
        QTest::addColumn<bool>("exclusionSupported");
        QTest::addColumn<bool>("excluded");
        QTest::newRow("storage allowed") << true << true << false;
        QTest::newRow("no storage, system can exclude") << false << true << true;
        // Without support for the mark the text is still copied, just unmarked; the copy is not
        // refused.
        QTest::newRow("no storage, system cannot exclude") << false << false << false;
    }
    void copyKeepsContentOutOfHistoryWithoutStorage()
    {
        QFETCH(bool, storage);
        QFETCH(bool, exclusionSupported);
        QFETCH(bool, excluded);
        allowStorage(storage);
        m_session->desktop.clipboard->historyExclusion = exclusionSupported;
        // The text has a CRLF inside and no line end at its close. The recorded copy has LF in
        // both places, which shows that the copy goes through the formatting.
        clipboard_text::copy_text_to_clipboard(QStringLiteral("환자 결과\r\n두 번째 줄"));
        const auto copies = m_session->desktop.clipboard->copies();
        // The count is checked before copies[0] is read; a failed QCOMPARE leaves the function, so
        // an empty list is never indexed.
        QCOMPARE(copies.size(), 1);
        QCOMPARE(copies[0].text, QStringLiteral("환자 결과\n두 번째 줄\n"));
        QCOMPARE(copies[0].excludedFromHistory, excluded);
    }

    // A clipboard failure must come out as OsError and not be swallowed, or the caller would take
    // the text as copied.
    void copyFailureReachesTheCaller()
    {
        m_session->desktop.clipboard->fail = true;
        QVERIFY_THROWS_EXCEPTION(OsError, clipboard_text::copy_text_to_clipboard(QStringLiteral("x")));
    }

    void lastResultIsNotStoredWithoutStorage()
    {
        // With no last_clipboard_file entry the path falls back to last_clipboard.txt in the base
        // folder. The path is given even while storage is refused; only saving and loading are
        // held back.
        const Json settings = Json::object();
        const QString path = clipboard_text::last_clipboard_path(settings::parse(settings));
        QCOMPARE(path, m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt"));
        QVERIFY(!clipboard_text::save_last_clipboard_text(QStringLiteral("환자 정보"), settings::parse(settings)));
        QVERIFY(!QFile::exists(path));
        // A file left from an earlier run is not handed out either.
        test::writeFile(path, "old");
        // Refused storage gives an empty string and not nullopt, which stands for a result that is
        // missing or cannot be read.
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(settings)), std::optional<QString>(QString()));
    }

    // quillorbit://copy without a usable storage folder copies nothing and says
    // why and what to do, never leaves the clipboard unchanged without a word.
    void copyWithoutStorageSaysWhy_data()
    {
        // In the expected words "<config>" stands for the path of config.yaml, known only once the
        // row's temporary home exists; the test fills it in.
        QTest::addColumn<QByteArray>("config"); // "@none": config.yaml gone after a first run
        QTest::addColumn<QString>("why");
        QTest::newRow("no folder chosen") << QByteArray("show_notification: true\n") << QStringLiteral("저장 폴더를 고르지 않아");
        QTest::newRow("config.yaml gone") << QByteArray("@none") << QStringLiteral("설정 파일 config.yaml이 없어(<config>)");
        QTest::newRow("config.yaml emptied") << QByteArray("") << QStringLiteral("설정 파일 config.yaml이 비어 있어(<config>)");
        // The entry names an absolute folder that does not exist, so a configured path alone is
        // not enough to allow storage.
        QTest::newRow("folder gone") << QByteArray("specimen_dir: \"/nowhere/records\"\n")
                                     << QStringLiteral("저장 폴더(/nowhere/records)가 없어");
    }
    void copyWithoutStorageSaysWhy()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, why);
        const QString path = m_session->home.baseDir() + QStringLiteral("/config.yaml");
        QDir().mkpath(paths::get_user_data_dir());
        // The marker says that a first run has taken place, so the "@none" row means a
        // configuration that went missing and not a fresh start.
        test::writeFile(QDir(paths::get_user_data_dir()).filePath(QString::fromLatin1(paths::FIRST_RUN_MARKER)), "");
        // init() has already written config.yaml, so there is a file to remove.
        if (config == "@none")
            QVERIFY(QFile::remove(path));
        else
            test::writeFile(path, config);
        storage::clear_config_cache();
        // An older result is present, so the empty string below comes from the refusal and not
        // from a missing file.
        test::writeFile(m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt"), "old");
        QString problem;
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::load_config(), &problem),
                 std::optional<QString>(QString()));
        QVERIFY2(problem.startsWith(why.replace(QStringLiteral("<config>"), QDir::toNativeSeparators(path))
                                    + QStringLiteral(" 마지막 결과를 보관하지 않으므로 다시 복사하지 못했습니다.")),
                 qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("설정 → 단축키·저장에서 저장 폴더를 고르면")), qPrintable(problem));
    }

    // The file takes the system's line ends but, unlike the clipboard form, gets none added at the
    // end. On Windows "a\r\nb\nc" is stored as "a\r\nb\r\nc" and loaded as "a\nb\nc".
    void lastResultRoundTrip_data()
    {
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("linux keeps LF") << false << "첫 줄\n둘째 줄" << QByteArray("첫 줄\n둘째 줄") << "첫 줄\n둘째 줄";
        QTest::newRow("linux reads CRLF as LF") << false << "a\r\nb" << QByteArray("a\nb") << "a\nb";
        QTest::newRow("windows writes CRLF once") << true << "a\r\nb\nc" << QByteArray("a\r\nb\r\nc") << "a\nb\nc";
    }
    void lastResultRoundTrip()
    {
        QFETCH(bool, windows);
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, loaded);
        allowStorage(true);
        m_session->platformFake->systemValue = windows ? System::Windows : System::Linux;
        const Json settings = Json::object();
        QVERIFY(clipboard_text::save_last_clipboard_text(text, settings::parse(settings)));
        const QString path = m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt");
        // The raw bytes are compared because loading turns CRLF back into LF and would hide what
        // was written.
        QCOMPARE(test::readFile(path), bytes);
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(settings)), std::optional<QString>(loaded));
        // Written through a temporary sibling: nothing but the file is left beside it.
        QCOMPARE(QDir(m_session->home.baseDir()).entryList({QStringLiteral("last_clipboard*")}, QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("last_clipboard.txt")});
    }

    // What is kept is what the copy reads back: a result over the read cap
    // is not written, and an earlier result is not left to be copied in its
    // place; the copy then has words for the user naming the file.
    void lastResultWriterKeepsToTheReadersCap_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("kept");
        // The cap is inclusive: a result of exactly that many bytes is kept, and one more byte is
        // refused.
        QTest::newRow("at the cap") << clipboard_text::LAST_RESULT_FILE_BYTES << true;
        QTest::newRow("one byte over") << clipboard_text::LAST_RESULT_FILE_BYTES + 1 << false;
        QTest::newRow("a 20 MB answer") << qint64(20) * 1000 * 1000 << false;
    }
    void lastResultWriterKeepsToTheReadersCap()
    {
        QFETCH(qint64, bytes);
        QFETCH(bool, kept);
        allowStorage(true);
        const settings::Settings settings = settings::parse(Json::object());
        const QString path = m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt");
        // An earlier result is stored first, so the refused rows can show that it is removed and
        // not merely left unreplaced.
        QVERIFY(clipboard_text::save_last_clipboard_text(QStringLiteral("이전 결과"), settings));

        // Each "x" is one byte in UTF-8 and there are no line ends to convert, so the text's
        // length equals the size of the file.
        const QString text(bytes, QLatin1Char('x'));
        QCOMPARE(clipboard_text::save_last_clipboard_text(text, settings), kept);
        QString problem;
        const std::optional<QString> loaded = clipboard_text::load_last_clipboard_text(settings, &problem);
        if (kept) {
            QVERIFY(loaded && *loaded == text);
            QCOMPARE(problem, QString());
            return;
        }
        QVERIFY(!QFile::exists(path));
        QVERIFY(!loaded);
        // The file is gone by now, yet loading still gives a reason that names it, which a plain
        // missing file could not explain to the user.
        QVERIFY2(problem.contains(QDir::toNativeSeparators(path)), qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("16 MB가 넘는 결과는 이 파일에 보관하지 않습니다")), qPrintable(problem));
        QVERIFY2(problem.contains(QStringLiteral("작업 기록 창에서 결과를 골라 복사해 주세요")), qPrintable(problem));
    }

    // A file over the cap (left by an older version) is named as too large.
    void lastResultOverTheCapIsNamed()
    {
        allowStorage(true);
        const QString path = m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt");
        // Written directly because the saving function refuses a text of this size.
        test::writeFile(path, QByteArray(clipboard_text::LAST_RESULT_FILE_BYTES + 1, 'x'));
        QString problem;
        QVERIFY(!clipboard_text::load_last_clipboard_text(settings::parse(Json::object()), &problem));
        QVERIFY2(problem.startsWith(QStringLiteral("마지막 결과 파일이 16 MB보다 커서 다시 복사할 수 없습니다")),
                 qPrintable(problem));
        QVERIFY2(problem.contains(path), qPrintable(problem));
    }

    void lastResultFollowsTheSetting()
    {
        allowStorage(true);
        Json settings = Json::object();
        // A relative path is taken from the base folder. The test does not make the cache folder,
        // so saving has to create it.
        settings["last_clipboard_file"] = "cache/result.txt";
        QVERIFY(clipboard_text::save_last_clipboard_text(QStringLiteral("상대"), settings::parse(settings)));
        QCOMPARE(test::readFile(m_session->home.baseDir() + QStringLiteral("/cache/result.txt")), QByteArray("상대"));

        const QString absolute = m_session->home.path(QStringLiteral("elsewhere/last.txt"));
        // An absolute path is used as it stands. The settings are parsed again for each call,
        // since the change is made in the Json and not in a parsed copy.
        settings["last_clipboard_file"] = toStd(absolute);
        QVERIFY(clipboard_text::save_last_clipboard_text(QStringLiteral("절대"), settings::parse(settings)));
        QCOMPARE(test::readFile(absolute), QByteArray("절대"));
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(settings)), std::optional<QString>(QStringLiteral("절대")));
    }

    void unreadableLastResultIsNothing()
    {
        allowStorage(true);
        const Json settings = Json::object();
        // Storage is allowed but nothing has been saved yet, which gives nullopt and not an empty
        // string.
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(settings)), std::nullopt);
        // The byte 0xFF cannot occur in UTF-8, so the content is rejected as a whole; the readable
        // part after it is not handed out.
        test::writeFile(m_session->home.baseDir() + QStringLiteral("/last_clipboard.txt"), QByteArray("\xff\xfe broken"));
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(settings)), std::nullopt);
        // A folder in the file's place cannot be written: false, and nothing else happens.
        QDir().mkpath(m_session->home.baseDir() + QStringLiteral("/blocked"));
        Json blocked = Json::object();
        // The relative name resolves to the folder just made, so both saving and loading meet a
        // folder where a file should be.
        blocked["last_clipboard_file"] = "blocked";
        QVERIFY(!clipboard_text::save_last_clipboard_text(QStringLiteral("x"), settings::parse(blocked)));
        QCOMPARE(clipboard_text::load_last_clipboard_text(settings::parse(blocked)), std::nullopt);
    }
};

// The clipboard is the session's fake, so no GUI application is needed.
QTEST_GUILESS_MAIN(TestClipboardText)
#include "test_clipboard_text.moc"
