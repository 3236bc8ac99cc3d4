// config.yaml: reading with the last-good fallback, the key table, and the
// line writers on a hand-edited file (comments, a one-line api mapping, an
// installer block, CR LF, a byte order mark), including failing disks.

#include "full_disk.h"
#include "temp_home.h"
#include "utils/model_catalog.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qo;
using qo::test::readFile;
using qo::test::writeFile;
using qo::test::FileSizeLimit;

namespace {

QByteArray fixture(const char* name)
{
    const QString path = QFINDTESTDATA(QStringLiteral("fixtures/") + QLatin1String(name));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", name);
    // The repository may have changed the line ends; the variants below set them.
    return file.readAll().replace("\r\n", "\n");
}

// The same settings in the shapes users and installers leave them in.
QByteArray variant(QByteArray text, const QString& shape)
{
    if (shape.contains(QLatin1String("nofinal")))
        text.chop(1);
    if (shape.contains(QLatin1String("crlf")))
        text.replace("\n", "\r\n");
    if (shape.contains(QLatin1String("bom")))
        text.prepend("\xEF\xBB\xBF");
    return text;
}

QByteArray newlineOf(const QString& shape)
{
    return shape.contains(QLatin1String("crlf")) ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

// Replaces one exact, unique piece of text (a whole line's content).
QByteArray replaceOnce(QByteArray text, const QByteArray& from, const QByteArray& to)
{
    if (text.count(from) != 1)
        qFatal("fixture text '%s' is not unique", from.constData());
    return text.replace(from, to);
}

QByteArray withFinalBreak(const QByteArray& text, const QByteArray& nl)
{
    if (text.isEmpty() || text.endsWith('\n') || text.endsWith('\r'))
        return text;
    return text + nl;
}

QStringList folderEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Makes a folder refuse new entries: permissions for an ordinary user, the
// immutable flag when the tests run as root (root ignores permissions).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const QString& dir) : m_dir(dir)
    {
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
        if (::access(QFile::encodeName(dir).constData(), W_OK) != 0 || !probeWritable())
            return;
        m_fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_immutable = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~ReadOnlyFolder()
    {
        if (m_immutable) {
            int flags = 0;
            ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
        }
        if (m_fd >= 0)
            ::close(m_fd);
        QFile::setPermissions(m_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool effective() const { return !probeWritable(); }

private:
    bool probeWritable() const
    {
        const QString probe = QDir(m_dir).filePath(QStringLiteral(".probe"));
        QFile file(probe);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.close();
        QFile::remove(probe);
        return true;
    }
    QString m_dir;
    int m_fd = -1;
    bool m_immutable = false;
};

void runWriter(const QString& writer)
{
    if (writer == QLatin1String("bool"))
        settings::set_top_level_config_bool(QStringLiteral("notification_sound"), false);
    else if (writer == QLatin1String("keys"))
        settings::set_config_keys(settings::config_file_path(),
                                  Json {{"save_specimen", false}, {"specimen_dir", "/tmp/elsewhere"}});
    else if (writer == QLatin1String("model"))
        models::save_model(QStringLiteral("hospital/qwen3.8-27b"));
    else
        qFatal("unknown writer");
}

// The writer must fail with the tray's save failure text naming `reason`.
void expectSaveFailure(const QString& writer, const QString& reason)
{
    try {
        runWriter(writer);
        QFAIL("the writer reported success");
    } catch (const settings::SettingsWriteError& e) {
        const QString shown = settings::save_failure_message(e);
        QVERIFY2(shown.startsWith(QStringLiteral("config.yaml 저장 실패: ")), qPrintable(shown));
        QVERIFY2(shown.contains(reason), qPrintable(shown));
    }
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }

private Q_SLOTS:
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        settings::reset_last_good_config();
    }
    void cleanup() { m_home.reset(); }

    // ---- reading ----------------------------------------------------------------

    void loadsHandEditedShapes_data()
    {
        QTest::addColumn<QString>("shape");
        for (const char* shape : {"lf", "crlf", "bom", "bom-crlf", "nofinal-crlf"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }
    void loadsHandEditedShapes()
    {
        QFETCH(QString, shape);
        writeFile(configPath(), variant(fixture("settings_config.yaml"), shape));
        const Json config = settings::load_config();
        QCOMPARE(settings::hotkey(config), QStringLiteral("ctrl+alt+shift+c"));
        QCOMPARE(settings::multi_toggle(config), QStringLiteral("ctrl+alt+shift+x"));
        // The installer block comes later and wins.
        QCOMPARE(settings::save_specimen(config), true);
        QCOMPARE(settings::specimen_dir(config), QStringLiteral("D:\\Records\\진료"));
        QCOMPARE(settings::current_model(config), QStringLiteral("gemini-3.8-flash"));
        QCOMPARE(settings::api_timeout_seconds(config), 90);
        QCOMPARE(settings::gemini_38_thinking_level(config), std::optional<QString>(QStringLiteral("low")));
        QCOMPARE(settings::remote_clipboard_sync(config), false);
        QCOMPARE(settings::streamdeck_hotkeys(config).at(0).second, QStringLiteral("f13"));
    }

    void brokenFileKeepsLastGood_data()
    {
        QTest::addColumn<QByteArray>("broken");
        QByteArray truncated = fixture("settings_config.yaml");
        truncated.truncate(truncated.indexOf("진료") + 2); // inside the quoted folder
        QByteArray notUtf8 = fixture("settings_config.yaml");
        notUtf8.replace("진료", "\xC1\xF8\xB7\xE1"); // the same word in EUC-KR

        QByteArray noise(50 * 1024 * 1024, Qt::Uninitialized);
        QRandomGenerator rng(20240611);
        rng.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("blanks") << QByteArray(" \n\t\r\n  \n");
        QTest::newRow("list") << QByteArray("- hotkey: f1\n- hotkey: f2\n");
        QTest::newRow("scalar") << QByteArray("just some words\n");
        QTest::newRow("bom only") << QByteArray("\xEF\xBB\xBF");
        QTest::newRow("syntax error") << QByteArray("hotkey: [ctrl\nsave_specimen: true\n");
        QTest::newRow("truncated") << truncated;
        QTest::newRow("not utf-8") << notUtf8;
        QTest::newRow("50 MB noise") << noise;
        QTest::newRow("50 MB of brackets") << QByteArray(50 * 1024 * 1024, '[');
        QTest::newRow("50 MB of braces") << QByteArray(50 * 1024 * 1024, '{');
        QByteArray bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
        for (char c = 'b'; c <= 'j'; ++c)
            bomb += QByteArray(1, c) + ": &" + c + " [" + QByteArray("*") + char(c - 1) + ",*" + char(c - 1) + ",*"
                    + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1)
                    + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + "]\n";
        QTest::newRow("alias bomb") << (QByteArray("hotkey: f2\n") + bomb);
    }
    void brokenFileKeepsLastGood()
    {
        QFETCH(QByteArray, broken);
        writeFile(configPath(), "hotkey: f9\nsave_specimen: true\n");
        const Json good = settings::load_config();
        QCOMPARE(settings::hotkey(good), QStringLiteral("f9"));

        writeFile(configPath(), broken);
        QCOMPARE(settings::load_config(), good);
        QCOMPARE(settings::hotkey(settings::load_config()), QStringLiteral("f9"));

        // A process that never had a good reading falls back to the defaults.
        settings::reset_last_good_config();
        QCOMPARE(settings::load_config(), Json::object());
        QCOMPARE(settings::hotkey(settings::load_config()), QStringLiteral("ctrl+alt+shift+c"));
    }

    // A FIFO in place of config.yaml is refused without waiting for a writer.
    void fifoKeepsLastGood()
    {
        writeFile(configPath(), "hotkey: f9\n");
        const Json good = settings::load_config();
        QVERIFY(QFile::remove(configPath()));
        QCOMPARE(::mkfifo(QFile::encodeName(configPath()).constData(), 0600), 0);
        QCOMPARE(settings::load_config(), good);
        QVERIFY(!storage::storage_configured());
    }

    void missingFileGivesEmptyMapping()
    {
        writeFile(configPath(), "hotkey: f9\n");
        QVERIFY(!settings::load_config().empty());
        QVERIFY(QFile::remove(configPath()));
        QCOMPARE(settings::load_config(), Json::object());
        QCOMPARE(settings::get_current_model(), QStringLiteral("gemini-3.7-flash"));
    }

    void keyTableDefaults()
    {
        const Json empty = Json::object();
        QCOMPARE(settings::hotkey(empty), QStringLiteral("ctrl+alt+shift+c"));
        QCOMPARE(settings::multi_toggle(empty), QStringLiteral("ctrl+alt+shift+x"));
        QCOMPARE(settings::document_hotkey(empty), QStringLiteral("ctrl+alt+shift+d"));
        QCOMPARE(settings::history_hotkey(empty), QStringLiteral("ctrl+alt+shift+s"));
        QVERIFY(!settings::speech_hotkey(empty).has_value());
        const auto deck = settings::streamdeck_hotkeys(empty);
        QCOMPARE(deck.size(), size_t(4));
        QCOMPARE(deck.at(3), std::make_pair(QStringLiteral("history"), QStringLiteral("f16")));
        QCOMPARE(settings::multi_timeout_seconds(empty), 300);
        QCOMPARE(settings::multi_badge_backend(empty), QStringLiteral("toast"));
        QCOMPARE(settings::show_notification(empty), true);
        QCOMPARE(settings::notification_sound(empty), true);
        QCOMPARE(settings::remote_clipboard_sync(empty), false);
        QCOMPARE(settings::remote_clipboard_sync_focus_pulse(empty), true);
        QCOMPARE(settings::remote_clipboard_sync_focus_pulse_ms(empty), 80);
        QCOMPARE(settings::last_clipboard_path(empty), m_home->baseDir() + QStringLiteral("/last_clipboard.txt"));
        QCOMPARE(settings::specimen_dir(empty), QString());
        QCOMPARE(settings::save_specimen(empty), false);
        QCOMPARE(settings::save_eval_archive(empty), false);
        QVERIFY(!settings::content_storage_enabled(empty).has_value());
        QCOMPARE(settings::history_file(empty), QStringLiteral("history.log"));
        QCOMPARE(settings::input_history_file(empty), QStringLiteral("input_history.log"));
        QCOMPARE(settings::review_stale_seconds(empty), 600);
        QCOMPARE(settings::review_retention_days(empty), 60);
        QCOMPARE(settings::review_trash_days(empty), 7);
        QCOMPARE(settings::current_model(empty), QStringLiteral("gemini-3.7-flash"));
        QCOMPARE(settings::api_timeout_seconds(empty), 120);
        QCOMPARE(settings::updates_enabled(empty), false);
        QCOMPARE(settings::updates_channel(empty), QStringLiteral("stable"));
        QCOMPARE(settings::updates_check_on_startup(empty), true);
        QCOMPARE(settings::updates_check_interval_hours(empty), 24);
        QCOMPARE(settings::mfds_direct_api(empty), false);
    }

    void keyTableOddValues()
    {
        writeFile(configPath(),
                  "streamdeck_hotkeys: {capture: '', multi: f20, extra: f1}\n"
                  "multi_badge_backend: balloon\n"
                  "save_artifacts: yes\n"
                  "document_collection_sessions: true\n"
                  "content_storage_enabled: \"true\"\n"
                  "review_stale_seconds: 5\n"
                  "review_compact_days: 30\n"
                  "review_trash_days: 0\n"
                  "api:\n  model: '  hospital/qwen3.8-27b  '\n  timeout_seconds: true\n"
                  "updates: {channel: nightly, check_interval_hours: 1000}\n"
                  "last_clipboard_file: /var/tmp/last.txt\n");
        const Json config = settings::load_config();
        const auto deck = settings::streamdeck_hotkeys(config);
        QCOMPARE(deck.at(0).second, QStringLiteral("f13"));
        QCOMPARE(deck.at(1).second, QStringLiteral("f20"));
        QCOMPARE(settings::multi_badge_backend(config), QStringLiteral("toast"));
        QCOMPARE(settings::save_eval_archive(config), true);
        QCOMPARE(settings::document_patient_record_save(config), true);
        QVERIFY(!settings::content_storage_enabled(config).has_value());
        QCOMPARE(settings::review_stale_seconds(config), 60);
        QCOMPARE(settings::review_retention_days(config), 30);
        QCOMPARE(settings::review_trash_days(config), 1);
        QCOMPARE(settings::current_model(config), QStringLiteral("hospital/qwen3.8-27b"));
        QCOMPARE(settings::api_timeout_seconds(config), 120);
        QCOMPARE(settings::updates_channel(config), QStringLiteral("stable"));
        QCOMPARE(settings::updates_check_interval_hours(config), 168);
        QCOMPARE(settings::last_clipboard_path(config), QStringLiteral("/var/tmp/last.txt"));
    }

    // ---- writers on the hand-edited fixture -----------------------------------------------

    void writersChangeOnlyTheirLines_data()
    {
        QTest::addColumn<QString>("shape");
        for (const char* shape : {"lf", "crlf", "bom", "bom-crlf", "nofinal", "nofinal-crlf"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }
    void writersChangeOnlyTheirLines()
    {
        QFETCH(QString, shape);
        const QByteArray nl = newlineOf(shape);
        QByteArray expected = variant(fixture("settings_config.yaml"), shape);
        writeFile(configPath(), expected);

        // One existing line.
        QCOMPARE(settings::set_notification_sound(false), false);
        expected = replaceOnce(expected, "notification_sound: true", "notification_sound: false");
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::get_notification_sound(), false);

        // Only in a comment and indented under another key: appended.
        QCOMPARE(settings::set_remote_clipboard_sync(true), true);
        expected = withFinalBreak(expected, nl) + nl + "remote_clipboard_sync: true" + nl;
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::get_remote_clipboard_sync(), true);
        QCOMPARE(settings::streamdeck_hotkeys(settings::load_config()).size(), size_t(4));

        // Every top-level line of the key, the installer's included.
        settings::set_top_level_config_bool(QStringLiteral("save_specimen"), false);
        expected = replaceOnce(expected, "save_specimen: true", "save_specimen: false");
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::save_specimen(settings::load_config()), false);

        // The multi-key writer: the last line of each key, new keys after the setup comment.
        const QString folder = QStringLiteral("C:\\Users\\김의사\\검체 기록");
        settings::set_config_keys(configPath(), Json {{"save_specimen", true},
                                                      {"specimen_dir", folder.toStdString()},
                                                      {"content_storage_enabled", true}});
        QByteArray lastSave = "save_specimen: false" + nl + "specimen_dir: \"D:";
        expected = replaceOnce(expected, lastSave, "save_specimen: true" + nl + "specimen_dir: \"D:");
        expected = replaceOnce(expected, "specimen_dir: \"D:\\\\Records\\\\진료\"",
                               "specimen_dir: \"C:\\\\Users\\\\김의사\\\\검체 기록\"");
        expected += nl + "# Patient record auto-save configured by first-run setup" + nl + "content_storage_enabled: true" + nl;
        QCOMPARE(readFile(configPath()), expected);
        Json config = settings::load_config();
        QCOMPARE(settings::specimen_dir(config), folder);
        QCOMPARE(settings::save_specimen(config), true);
        QCOMPARE(settings::content_storage_enabled(config), std::optional<bool>(true));

        // The model: the one-line api mapping is followed by a block that keeps its other settings.
        QCOMPARE(settings::set_current_model(QStringLiteral("hospital/qwen3.8-27b")), QStringLiteral("hospital/qwen3.8-27b"));
        expected += "api:" + nl + "  model: \"hospital/qwen3.8-27b\"" + nl + "  timeout_seconds: 90" + nl +
                    "  gemini_38_thinking_level: \"low\"" + nl;
        QCOMPARE(readFile(configPath()), expected);
        config = settings::load_config();
        QCOMPARE(settings::get_current_model(), QStringLiteral("hospital/qwen3.8-27b"));
        QCOMPARE(settings::api_timeout_seconds(config), 90);
        QCOMPARE(settings::gemini_38_thinking_level(config), std::optional<QString>(QStringLiteral("low")));

        // A second model change edits that block in place.
        models::save_model(QStringLiteral("gemini-3.8-flash"));
        expected = replaceOnce(expected, "  model: \"hospital/qwen3.8-27b\"", "  model: \"gemini-3.8-flash\"");
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::get_save_model(), QStringLiteral("gemini-3.8-flash"));

        QCOMPARE(folderEntries(m_home->baseDir()), QStringList {QStringLiteral("config.yaml")});
    }

    void boolWriterOnMissingOrEmptyFile()
    {
        QVERIFY_THROWS_EXCEPTION(settings::SettingsWriteError,
                                 settings::set_notification_sound(false));
        QVERIFY(!QFile::exists(configPath()));

        writeFile(configPath(), "");
        settings::set_notification_sound(false);
        QCOMPARE(readFile(configPath()), QByteArray("\nnotification_sound: false\n"));
    }

    void multiKeyWriterCreatesMissingFile()
    {
        settings::set_config_keys(configPath(), Json {{"save_specimen", true}, {"specimen_dir", "/srv/records"}});
        QCOMPARE(readFile(configPath()), QByteArray("\n# Patient record auto-save configured by first-run setup\n"
                                                    "save_specimen: true\nspecimen_dir: \"/srv/records\"\n"));
        // Each appending call adds its own comment line; numbers are quoted text.
        settings::set_config_keys(configPath(), Json {{"review_trash_days", 5}});
        QVERIFY(readFile(configPath()).endsWith("# Patient record auto-save configured by first-run setup\n"
                                                "review_trash_days: \"5\"\n"));
        QCOMPARE(settings::load_config()["review_trash_days"], Json("5"));
    }

    void writtenTextReadsBack_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("windows folder") << QStringLiteral("C:\\Users\\doctor\\records\\");
        QTest::newRow("line break") << QStringLiteral("/srv/records\nsecond line");
        QTest::newRow("cr lf and tab") << QStringLiteral("a\r\nb\tc");
        QTest::newRow("quotes") << QStringLiteral("say \"hi\" and 'bye'");
        QTest::newRow("control characters") << QStringLiteral("bell\a esc\x1b del\x7f nul") + QChar(0);
        QTest::newRow("unicode breaks") << QStringLiteral("next\u0085line\u2028sep\u2029para");
        QTest::newRow("byte order mark inside") << QStringLiteral("x\uFEFFy");
        QTest::newRow("above U+FFFF") << QStringLiteral("기록 😀 𝄞 폴더");
        QTest::newRow("yaml-looking") << QStringLiteral("# not a comment: {a: [1]} &x *y");
        QTest::newRow("blanks around") << QStringLiteral("  padded  ");
        QTest::newRow("empty") << QString();
    }
    void writtenTextReadsBack()
    {
        QFETCH(QString, value);
        writeFile(configPath(), "# settings\nspecimen_dir: \"\"\n");
        settings::set_config_keys(configPath(), Json {{"specimen_dir", value.toStdString()}});
        const QByteArray bytes = readFile(configPath());
        QVERIFY2(!bytes.toLower().contains("\\ud8") && !bytes.toLower().contains("\\udc") &&
                     !bytes.toLower().contains("\\ude"),
                 "surrogate escapes written");
        QCOMPARE(bytes.count('\n'), 2); // still one line
        QCOMPARE(settings::specimen_dir(settings::load_config()), value);
    }

    void writersRefuseChangesThatWouldNotApply_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("writer");
        // The value sits on the next line; rewriting only the key line would break the file.
        QTest::newRow("bool, value on next line") << QByteArray("notification_sound:\n  true\n") << QStringLiteral("bool");
        QTest::newRow("keys, value on next line")
            << QByteArray("specimen_dir:\n  \"/old\"\nsave_specimen: false\n") << QStringLiteral("keys");
        // A file that is already broken is not read, so no change to it would apply.
        QTest::newRow("bool, broken file") << QByteArray("hotkey: [f1\nnotification_sound: true\n") << QStringLiteral("bool");
        QTest::newRow("model, broken file") << QByteArray("hotkey: [f1\napi:\n  model: x\n") << QStringLiteral("model");
        QTest::newRow("keys, list file") << QByteArray("- a\n- b\n") << QStringLiteral("keys");
    }
    void writersRefuseChangesThatWouldNotApply()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, writer);
        writeFile(configPath(), text);
        try {
            runWriter(writer);
            QFAIL("the writer reported success");
        } catch (const settings::SettingsWriteError& e) {
            QVERIFY(!QString::fromUtf8(e.what()).isEmpty());
        }
        QCOMPARE(readFile(configPath()), text);
        QCOMPARE(folderEntries(m_home->baseDir()), QStringList {QStringLiteral("config.yaml")});
    }

    // ---- failing disks --------------------------------------------------------------------------

    void readOnlyFolderLeavesFileUntouched_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("bool") << QStringLiteral("bool");
        QTest::newRow("keys") << QStringLiteral("keys");
        QTest::newRow("model") << QStringLiteral("model");
    }
    void readOnlyFolderLeavesFileUntouched()
    {
        QFETCH(QString, writer);
        const QByteArray original = variant(fixture("settings_config.yaml"), QStringLiteral("bom-crlf"));
        writeFile(configPath(), original);
        const QStringList before = folderEntries(m_home->baseDir());
        {
            ReadOnlyFolder readOnly(m_home->baseDir());
            if (!readOnly.effective())
                QSKIP("cannot make a folder read-only here");
            expectSaveFailure(writer, QStringLiteral("쓰기 권한"));
        }
        QCOMPARE(readFile(configPath()), original);
        QCOMPARE(folderEntries(m_home->baseDir()), before);
    }

    void fullDiskLeavesFileUntouched_data() { readOnlyFolderLeavesFileUntouched_data(); }
    void fullDiskLeavesFileUntouched()
    {
        QFETCH(QString, writer);
        // Larger than the space left, so the new copy cannot be written whole.
        const QByteArray original = fixture("settings_config.yaml") + "# " + QByteArray(64 * 1024, 'x') + "\n";
        writeFile(configPath(), original);
        const QStringList before = folderEntries(m_home->baseDir());
        {
            FileSizeLimit full(16 * 1024);
            expectSaveFailure(writer, QStringLiteral("디스크 공간"));
        }
        QCOMPARE(readFile(configPath()), original);
        QCOMPARE(folderEntries(m_home->baseDir()), before);
    }

    // ---- the tray's patient-save state ----------------------------------------------------------

    void saveSpecimenState_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("on with folder") << QByteArray("save_specimen: true\nspecimen_dir: \"@DIR@\"\n") << true;
        QTest::newRow("absent with folder") << QByteArray("specimen_dir: \"@DIR@\"\n") << false;
        QTest::newRow("on without folder") << QByteArray("save_specimen: true\n") << false;
        QTest::newRow("on with relative folder") << QByteArray("save_specimen: true\nspecimen_dir: records\n") << false;
        QTest::newRow("on with missing folder") << QByteArray("save_specimen: true\nspecimen_dir: \"@DIR@/gone\"\n") << false;
    }
    void saveSpecimenState()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, expected);
        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        writeFile(configPath(), text.replace("@DIR@", records.toUtf8()));
        QCOMPARE(settings::get_save_specimen_enabled(), expected);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
