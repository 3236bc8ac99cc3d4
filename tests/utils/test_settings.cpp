// config.yaml: reading with the last-good fallback, the key table, and the
// line writers on a hand-edited file (comments, a one-line api mapping, an
// installer block, CR LF, a byte order mark), including failing disks.

#include "full_disk.h"
#include "temp_home.h"
#include "utils/logging.h"
#include "utils/model_choice.h"
#include "utils/settings.h"
#include "utils/storage_policy.h"
#include "utils/yaml.h"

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

// Reads a fixture whole and hands it back with LF ends, which variant() relies on when it chops
// one byte or swaps in CR LF. A fixture that cannot be opened ends the whole run through qFatal,
// not just the current row.
QByteArray fixture(const char* name)
{
    // QFINDTESTDATA looks relative to the test's source and build folders, so the test need not be
    // started from a particular working directory.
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
    // Must come before the CR LF step: here the final break is still one byte. For "nofinal-crlf"
    // a chop(1) after the replacement would remove the LF and leave a stray CR at the end.
    if (shape.contains(QLatin1String("nofinal")))
        text.chop(1);
    // The shapes are matched by substring, so "bom-crlf" takes both this step and the next one. No
    // row name may contain one of these words by accident.
    if (shape.contains(QLatin1String("crlf")))
        text.replace("\n", "\r\n");
    // These are the three UTF-8 bytes of U+FEFF. They go in front of the text whatever its line
    // ends are, so the order relative to the CR LF step is free.
    if (shape.contains(QLatin1String("bom")))
        text.prepend("\xEF\xBB\xBF");
    return text;
}

// The break a writer is expected to use for lines it adds to a file of this shape: "bom-crlf" and
// "nofinal-crlf" give CR LF, the shapes without "crlf" give LF. It must test for the same word as
// variant().
QByteArray newlineOf(const QString& shape)
{
    return shape.contains(QLatin1String("crlf")) ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

// Replaces one exact, unique piece of text (a whole line's content).
QByteArray replaceOnce(QByteArray text, const QByteArray& from, const QByteArray& to)
{
    // A count of 0 stops the run just as 2 does. That makes the helper a check as well: an
    // expected text that has drifted from the fixture is noticed here and not in a confusing
    // comparison later.
    if (text.count(from) != 1)
        qFatal("fixture text '%s' is not unique", from.constData());
    return text.replace(from, to);
}

// Models the first thing an appending writer does: a last line without a break gets one, so the
// new key does not run into it. "a: 1" becomes "a: 1" plus nl, while "a: 1\n" and an empty text
// come back unchanged.
QByteArray withFinalBreak(const QByteArray& text, const QByteArray& nl)
{
    // A lone CR at the end also counts as a finished line.
    if (text.isEmpty() || text.endsWith('\n') || text.endsWith('\r'))
        return text;
    return text + nl;
}

// A folder or a device at the file's name: no edit mends it.
bool notAnEdit(yaml::Problem problem)
{
    // Decides in yamlFaultsAreToldWhereTheyStart() which messages must stay free of advice to open
    // an editor.
    return problem == yaml::Problem::Folder || problem == yaml::Problem::NotAFile;
}

// Names in sorted order, so two listings can be compared directly. Hidden entries are included
// because a temporary copy left behind by a writer may have a name starting with a dot.
QStringList folderEntries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Makes a folder refuse new entries: permissions for an ordinary user, the
// immutable flag when the tests run as root (root ignores permissions).
class ReadOnlyFolder {
public:
    // Tries permissions first and reaches for the immutable flag only if a file can still be
    // created afterwards. Neither step is certain to work, so a test must ask effective() before
    // it relies on the folder refusing files.
    explicit ReadOnlyFolder(const QString& dir) : m_dir(dir)
    {
        // Read and enter stay allowed (mode 0550), so config.yaml can still be opened and read
        // inside the folder while new entries are refused.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
        // If either check says the folder cannot be written, the permissions were enough and m_fd
        // stays -1. Root gets past both checks and goes on to the flag.
        if (::access(QFile::encodeName(dir).constData(), W_OK) != 0 || !probeWritable())
            return;
        // The descriptor is kept open for the object's life, because the destructor clears the
        // flag through it.
        m_fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        // The present flags are read first and one bit is added. Setting FS_IMMUTABLE_FL alone
        // would drop other flags the folder already has.
        if (m_fd >= 0 && ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            // Stays false where the file system has no such flags or the process may not set them.
            // The destructor then has nothing to clear, and effective() reports that the folder is
            // still writable.
            m_immutable = ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // The order matters: an immutable folder also refuses a change of its permissions, so the flag
    // goes first and the mode after it. Without both steps the temporary home could not be
    // emptied.
    ~ReadOnlyFolder()
    {
        if (m_immutable) {
            // The flags are read again so that clearing the bit keeps whatever else is set at this
            // moment.
            int flags = 0;
            ::ioctl(m_fd, FS_IOC_GETFLAGS, &flags);
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
        }
        if (m_fd >= 0)
            ::close(m_fd);
        // Gives the owner full access (0700) and no more; the mode the folder had before the
        // constructor is not remembered.
        QFile::setPermissions(m_dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Probes again at the time of the call instead of trusting what the constructor tried. Tests
    // skip when this is false, since the writer under test would then simply succeed.
    bool effective() const { return !probeWritable(); }

private:
    // Creates a real file, as permission bits alone do not tell what root or an immutable flag
    // will do. On success the file is removed again, so listings taken before and after stay
    // equal.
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
    // Kept as text because the destructor and the probe both need the path after the constructor
    // has returned.
    QString m_dir;
    // Stays -1 when the permissions sufficed or the folder could not be opened; the destructor
    // closes it only when it is 0 or more.
    int m_fd = -1;
    // True only after the flag was really set here, so the destructor does not clear a flag that
    // it did not add.
    bool m_immutable = false;
};

// Maps a row's text to one of three write paths, so the same test body can run for each. Tests
// compare against the values written here: sound false, folder "/tmp/elsewhere" and model
// "hospital/qwen3.8-27b". Changing one of them means changing those checks too.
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
    // Only SettingsWriteError is caught; another exception type escapes to the test framework.
    // QFAIL and QVERIFY2 leave this helper by a return, so by default the calling test still runs
    // its own checks on the file afterwards.
    try {
        runWriter(writer);
        QFAIL("the writer reported success");
    } catch (const settings::SettingsWriteError& e) {
        // The check runs on the composed text, not on e.what(): the fixed Korean prefix must open
        // it and the reason must appear somewhere in it.
        const QString shown = settings::save_failure_message(e);
        QVERIFY2(shown.startsWith(QStringLiteral("config.yaml 저장 실패: ")), qPrintable(shown));
        QVERIFY2(shown.contains(reason), qPrintable(shown));
    }
}

} // namespace

// Shared state is the temporary home in m_home and the last good reading that the settings code
// keeps in the process. Qt Test calls init() and cleanup() around every data row, so each row
// starts with an empty home and no remembered reading. The _data functions run outside that pair
// and must not use m_home; rows needing a path carry a placeholder that the test replaces.
class TestSettings : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Built anew on each call because every row has another home. The tests write here and the
    // settings calls find the file by themselves, so this must agree with
    // settings::config_file_path().
    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }

private Q_SLOTS:
    // Prepares both halves of the shared state; either one left over would let a previous row
    // decide the next row's result.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        // The last good reading lives in the process, not in the folder, so a new home does not
        // clear it. Without this call a broken file could be answered with the settings of an
        // earlier row.
        settings::reset_last_good_config();
    }
    // Destroys the home after each row, also after a failed one.
    void cleanup() { m_home.reset(); }

    // ---- reading ----------------------------------------------------------------

    void loadsHandEditedShapes_data()
    {
        // QFETCH finds a column by this name and checks the type, so both must match the fetch in
        // the test.
        QTest::addColumn<QString>("shape");
        for (const char* shape : {"lf", "crlf", "bom", "bom-crlf", "nofinal-crlf"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }
    // The expected values are the same for each shape, which is the point: a CR, a byte order mark
    // or a missing last break must not end up inside a key or a value.
    void loadsHandEditedShapes()
    {
        QFETCH(QString, shape);
        writeFile(configPath(), variant(fixture("settings_config.yaml"), shape));
        const settings::Settings config = settings::load_config();
        QCOMPARE(config.hotkey(), QStringLiteral("ctrl+alt+shift+c"));
        QCOMPARE(config.multi_toggle(), QStringLiteral("ctrl+alt+shift+x"));
        // The installer block comes later and wins.
        QCOMPARE(config.save_specimen(), true);
        // The file holds this in double quotes with doubled backslashes; reading turns
        // "D:\\\\Records" in C++ terms back into single separators and keeps the Korean folder
        // name.
        QCOMPARE(config.specimen_dir(), QStringLiteral("D:\\Records\\진료"));
        QCOMPARE(config.current_model(), QStringLiteral("gemini-3.8-flash"));
        QCOMPARE(config.api_timeout_seconds(), 90);
        // The getter returns an optional, so the comparison also proves that the value is present
        // and not a default.
        QCOMPARE(config.gemini_38_thinking_level(), std::optional<QString>(QStringLiteral("low")));
        QCOMPARE(config.remote_clipboard_sync(), false);
        // The deck is an ordered list of name and key pairs; position 0 is capture.
        QCOMPARE(config.streamdeck_hotkeys().at(0).second, QStringLiteral("f13"));
    }

    // Each row is a file that gives no usable mapping. Several of the large ones begin with
    // "hotkey: f2", so a reading that accepted part of the file would show f2 where the test
    // expects f9.
    void brokenFileKeepsLastGood_data()
    {
        QTest::addColumn<QByteArray>("broken");
        QByteArray truncated = fixture("settings_config.yaml");
        // indexOf counts bytes and a Hangul syllable takes three in UTF-8, so adding 2 also cuts
        // inside the first character. The row therefore has an open quote and an incomplete
        // character at once.
        truncated.truncate(truncated.indexOf("진료") + 2); // inside the quoted folder
        QByteArray notUtf8 = fixture("settings_config.yaml");
        // Four bytes for two syllables. They are not valid UTF-8, while the rest of the file
        // around them stays correct.
        notUtf8.replace("진료", "\xC1\xF8\xB7\xE1"); // the same word in EUC-KR

        // May start uninitialized because fillRange overwrites it completely: the size is a
        // multiple of 4, so size / 4 words of 32 bits cover each byte.
        QByteArray noise(50 * 1024 * 1024, Qt::Uninitialized);
        // A fixed seed, so a failure with this noise can be repeated.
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
        // Over 52 million opening brackets, each one level deeper. A parser that recursed for each
        // without a limit would run out of stack instead of reporting an error.
        QTest::newRow("50 MB of brackets") << QByteArray(50 * 1024 * 1024, '[');
        QTest::newRow("50 MB of braces") << QByteArray(50 * 1024 * 1024, '{');
        // The base of the expansion: "a" holds ten plain values, and each later letter holds ten
        // aliases of the letter before it.
        QByteArray bomb = "a: &a [x,x,x,x,x,x,x,x,x,x]\n";
        // Nine rounds, b to j. Fully expanded, b stands for 100 values, c for 1,000 and j for 10
        // to the power 10, from a text of a few hundred bytes.
        for (char c = 'b'; c <= 'j'; ++c)
            bomb += QByteArray(1, c) + ": &" + c + " [" + QByteArray("*") + char(c - 1) + ",*" + char(c - 1) + ",*"
                    + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1)
                    + ",*" + char(c - 1) + ",*" + char(c - 1) + ",*" + char(c - 1) + "]\n";
        QTest::newRow("alias bomb") << (QByteArray("hotkey: f2\n") + bomb);
        // A megabyte of text aliased over and over: few nodes, much memory.
        QByteArray wide = "hotkey: f2\nnote: &note \"" + QByteArray(1024 * 1024, 'n') + "\"\nnotes: [*note";
        // One alias is already in the opening text, so 19 more make 20. Copying the text for each
        // would take about 20 MB on top of the original.
        for (int i = 0; i < 19; ++i)
            wide += ", *note";
        QTest::newRow("megabyte text aliased") << wide + "]\n";
        // No alias: each of the nested anchors keeps a copy of the megabyte.
        QByteArray nested = "hotkey: f2\nnote: ";
        // Opens 20 lists, each with an anchor of its own (n0 to n19); the 20 closing brackets in
        // the row below must match this count or the row would test a syntax error instead.
        for (int i = 0; i < 20; ++i)
            nested += "&n" + QByteArray::number(i) + " [";
        QTest::newRow("nested anchors") << nested + '"' + QByteArray(1024 * 1024, 'n') + '"' + QByteArray(20, ']') + "\n";
    }
    // Takes one good reading, breaks the file, and checks the fallback first with and then without
    // that reading in memory.
    void brokenFileKeepsLastGood()
    {
        QFETCH(QByteArray, broken);
        // Differs from the defaults in both keys, so a fallback to the defaults cannot pass for
        // the last good reading.
        writeFile(configPath(), "hotkey: f9\nsave_specimen: true\n");
        const settings::Settings good = settings::load_config();
        QCOMPARE(good.hotkey(), QStringLiteral("f9"));

        writeFile(configPath(), broken);
        // Loaded twice in a row on purpose of the check: a failed reading must not itself replace
        // the remembered one, so the second call has to give f9 as well.
        QCOMPARE(settings::load_config().tree(), good.tree());
        QCOMPARE(settings::load_config().hotkey(), QStringLiteral("f9"));

        // A process that never had a good reading falls back to the defaults.
        settings::reset_last_good_config();
        // With nothing remembered, the tree is an empty mapping and not null, and the getters
        // answer from their defaults.
        QCOMPARE(settings::load_config().tree(), Json::object());
        QCOMPARE(settings::load_config().hotkey(), QStringLiteral("ctrl+alt+shift+c"));
    }

    // A FIFO in place of config.yaml is refused without waiting for a writer.
    void fifoKeepsLastGood()
    {
        writeFile(configPath(), "hotkey: f9\n");
        const settings::Settings good = settings::load_config();
        // mkfifo fails if the name is taken, so the regular file has to go first.
        QVERIFY(QFile::remove(configPath()));
        QCOMPARE(::mkfifo(QFile::encodeName(configPath()).constData(), 0600), 0);
        // Opening a FIFO for reading normally blocks until someone opens it for writing. No writer
        // exists here, so a plain open would hang the test instead of failing it.
        QCOMPARE(settings::load_config().tree(), good.tree());
        // Asked with the FIFO still in place: the answer has to be no, and it too has to come back
        // without a writer.
        QVERIFY(!storage::storage_configured());
    }

    // A deleted file is treated differently from a broken one: although a good reading was made
    // just before, the result is an empty mapping and the defaults, not the remembered settings.
    void missingFileGivesEmptyMapping()
    {
        writeFile(configPath(), "hotkey: f9\n");
        QVERIFY(!settings::load_config().tree().empty());
        QVERIFY(QFile::remove(configPath()));
        QCOMPARE(settings::load_config().tree(), Json::object());
        QCOMPARE(settings::get_current_model(), QStringLiteral("gemini-3.7-flash"));
    }

    // Uses a default-constructed Settings, so no file takes part. These are the values the typed
    // getters give when the tree is empty.
    void keyTableDefaults()
    {
        const settings::Settings empty;
        QCOMPARE(empty.hotkey(), QStringLiteral("ctrl+alt+shift+c"));
        QCOMPARE(empty.multi_toggle(), QStringLiteral("ctrl+alt+shift+x"));
        QCOMPARE(empty.document_hotkey(), QStringLiteral("ctrl+alt+shift+d"));
        QCOMPARE(empty.history_hotkey(), QStringLiteral("ctrl+alt+shift+s"));
        // No default key is set for speech, so the getter returns nothing instead of an empty
        // text.
        QVERIFY(!empty.speech_hotkey().has_value());
        const auto deck = empty.streamdeck_hotkeys();
        QCOMPARE(deck.size(), size_t(4));
        // Position 3 is the last of the four; the order capture, multi, document, history is part
        // of what callers can rely on.
        QCOMPARE(deck.at(3), std::make_pair(QStringLiteral("history"), QStringLiteral("f16")));
        QCOMPARE(empty.multi_timeout_seconds(), 300);
        QCOMPARE(empty.multi_badge_backend(), QStringLiteral("toast"));
        QCOMPARE(empty.show_notification(), true);
        QCOMPARE(empty.notification_sound(), true);
        QCOMPARE(empty.remote_clipboard_sync(), false);
        QCOMPARE(empty.remote_clipboard_sync_focus_pulse(), true);
        QCOMPARE(empty.remote_clipboard_sync_focus_pulse_ms(), 80);
        // The table default is the bare name last_clipboard.txt; this getter joins it to the base
        // folder. A value that is already absolute is kept as it stands, as keyTableOddValues()
        // shows.
        QCOMPARE(empty.last_clipboard_path(), m_home->baseDir() + QStringLiteral("/last_clipboard.txt"));
        QCOMPARE(empty.specimen_dir(), QString());
        QCOMPARE(empty.save_specimen(), false);
        QCOMPARE(empty.save_eval_archive(), false);
        // Three states are possible: absent, true and false. Absent must stay distinguishable from
        // a written false.
        QVERIFY(!empty.content_storage_enabled().has_value());
        QCOMPARE(empty.history_file(), QStringLiteral("history.log"));
        QCOMPARE(empty.input_history_file(), QStringLiteral("input_history.log"));
        QCOMPARE(empty.review_stale_seconds(), 600);
        QCOMPARE(empty.review_retention_days(), 60);
        QCOMPARE(empty.review_trash_days(), 7);
        QCOMPARE(empty.current_model(), QStringLiteral("gemini-3.7-flash"));
        QCOMPARE(empty.api_timeout_seconds(), 120);
        QCOMPARE(empty.updates_enabled(), false);
        QCOMPARE(empty.updates_channel(), QStringLiteral("stable"));
        QCOMPARE(empty.updates_check_on_startup(), true);
        QCOMPARE(empty.updates_check_interval_hours(), 24);
        QCOMPARE(empty.mfds_direct_api(), false);
    }

    // One file with values that are blank, of the wrong type, out of range, or stored under
    // another key. Each must be settled by itself without making the neighbouring keys fall back.
    void keyTableOddValues()
    {
        // The braces and block forms are mixed deliberately enough to cover both ways of writing a
        // nested mapping: "updates" is on one line, "api" spans three.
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
        const settings::Settings config = settings::load_config();
        const auto deck = config.streamdeck_hotkeys();
        // An empty text for capture does not unbind it; that entry returns to f13 while multi, set
        // beside it, takes f20.
        QCOMPARE(deck.at(0).second, QStringLiteral("f13"));
        QCOMPARE(deck.at(1).second, QStringLiteral("f20"));
        QCOMPARE(config.multi_badge_backend(), QStringLiteral("toast"));
        // save_eval_archive is not in the file; the value comes from save_artifacts, whose plain
        // "yes" reads as true.
        QCOMPARE(config.save_eval_archive(), true);
        // Likewise taken from document_collection_sessions, since document_patient_record_save
        // itself is absent.
        QCOMPARE(config.document_patient_record_save(), true);
        // The quoted "true" is a text, and this key takes nothing but a real boolean. The result
        // is absent, not false.
        QVERIFY(!config.content_storage_enabled().has_value());
        // Below the lower bound, so 5 is raised to 60 and not replaced by the default of 600.
        QCOMPARE(config.review_stale_seconds(), 60);
        // review_retention_days is absent here and review_compact_days supplies the 30; without
        // either the answer would be 60.
        QCOMPARE(config.review_retention_days(), 30);
        // Clamped in the same way: 0 becomes the minimum of 1, not the default of 7.
        QCOMPARE(config.review_trash_days(), 1);
        // Blanks around the model name are trimmed on reading.
        QCOMPARE(config.current_model(), QStringLiteral("hospital/qwen3.8-27b"));
        // A boolean is not counted as the number 1; the key falls back to 120.
        QCOMPARE(config.api_timeout_seconds(), 120);
        QCOMPARE(config.updates_channel(), QStringLiteral("stable"));
        // The upper bound is 168, so 1000 is lowered to that and does not return to 24.
        QCOMPARE(config.updates_check_interval_hours(), 168);
        QCOMPARE(config.last_clipboard_path(), QStringLiteral("/var/tmp/last.txt"));
    }

    // ---- the key table: every key's name, type, default, a good and a bad value, and when an edit applies ----

    void keyTable_data()
    {
        using settings::Key;
        using settings::Type;
        // The key travels as an int so that -1 can mark a key of the table that has no row here.
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        // Holds an invalid QVariant for a key without a default; for those keys absence is itself
        // the expected reading.
        QTest::addColumn<QVariant>("fallback");
        QTest::addColumn<QByteArray>("good");
        QTest::addColumn<QVariant>("goodValue");
        QTest::addColumn<QByteArray>("bad");
        // What the bad text must read as. Usually this is the default, but a number outside its
        // range gives the nearest bound, so it needs a column of its own.
        QTest::addColumn<QVariant>("badValue");
        // True stands for Apply::Live and false for Apply::AtStart.
        QTest::addColumn<bool>("live");
        // A default-made QVariant is invalid and equals another invalid one, which lets QCOMPARE
        // check for "no value".
        const QVariant absent;
        QStringList covered;
        // Adds the row and notes its name in the list, so the loop at the end can find the keys
        // left out. A row added by calling QTest::newRow directly would be reported as missing.
        const auto row = [&covered](Key key, const char* name, Type type, const QVariant& fallback, const char* good,
                                    const QVariant& goodValue, const char* bad, const QVariant& badValue, bool live) {
            covered << QString::fromLatin1(name);
            QTest::newRow(name) << int(key) << QString::fromLatin1(name) << int(type) << fallback << QByteArray(good)
                                << goodValue << QByteArray(bad) << badValue << live;
        };
        const auto text = [](const char* value) { return QVariant(QString::fromUtf8(value)); };
        // In the general value() reading the deck is a list of "name=key" texts in fixed order,
        // while streamdeck_hotkeys() gives pairs.
        const QStringList deck{QStringLiteral("capture=f13"), QStringLiteral("multi=f14"),
                               QStringLiteral("document=f15"), QStringLiteral("history=f16")};
        QStringList deckChanged = deck;
        // Index 1 is multi. The good value also names "extra", which must not show up: the list
        // keeps its four entries.
        deckChanged[1] = QStringLiteral("multi=f20");

        // "~" is YAML's null, and a null counts as if the key were not written.
        row(Key::Hotkey, "hotkey", Type::Text, text("ctrl+alt+shift+c"), "f9", text("f9"), "~",
            text("ctrl+alt+shift+c"), true);
        row(Key::MultiToggle, "multi_toggle", Type::Text, text("ctrl+alt+shift+x"), "ctrl+alt+x", text("ctrl+alt+x"),
            "null", text("ctrl+alt+shift+x"), true);
        row(Key::DocumentHotkey, "document_hotkey", Type::Text, text("ctrl+alt+shift+d"), "ctrl+alt+d",
            text("ctrl+alt+d"), "~", text("ctrl+alt+shift+d"), true);
        row(Key::HistoryHotkey, "history_hotkey", Type::Text, text("ctrl+alt+shift+s"), "ctrl+alt+s",
            text("ctrl+alt+s"), "~", text("ctrl+alt+shift+s"), true);
        // Blanks alone are no key name, so the optional value is absent and not an empty text.
        row(Key::SpeechHotkey, "speech_hotkey", Type::OptionalText, absent, "ctrl+alt+v", text("ctrl+alt+v"), "'   '",
            absent, true);
        // A plain text where a mapping is expected gives the whole default deck.
        row(Key::StreamdeckHotkeys, "streamdeck_hotkeys", Type::TextMap, deck, "{multi: f20, extra: f1}", deckChanged,
            "f20", deck, true);
        // Zero is an accepted value here and must come through as 0, not be mistaken for "not
        // set".
        row(Key::MultiTimeoutSeconds, "multi_timeout_seconds", Type::Integer, 300, "0", 0, "soon", 300, false);
        // A choice is trimmed and lower-cased before it is compared with the known words, so '
        // Subprocess ' matches.
        row(Key::MultiBadgeBackend, "multi_badge_backend", Type::Choice, text("toast"), "' Subprocess '",
            text("subprocess"), "balloon", text("toast"), true);
        row(Key::ShowNotification, "show_notification", Type::Bool, true, "no", false, "[1]", true, true);
        row(Key::NotificationSound, "notification_sound", Type::Bool, true, "off", false, "maybe", true, true);
        row(Key::RemoteClipboardSync, "remote_clipboard_sync", Type::Bool, false, "yes", true, "sometimes", false, true);
        row(Key::RemoteClipboardSyncFocusPulse, "remote_clipboard_sync_focus_pulse", Type::Bool, true, "false", false,
            "{}", true, true);
        // A number in quotes is still read as an integer, which matters because set_config_keys()
        // writes numbers as quoted text.
        row(Key::RemoteClipboardSyncFocusPulseMs, "remote_clipboard_sync_focus_pulse_ms", Type::Integer, 80, "'150'", 150,
            "fast", 80, true);
        // value() gives the file name as written or as in the table, not yet joined to the base
        // folder as last_clipboard_path() does.
        row(Key::LastClipboardFile, "last_clipboard_file", Type::Text, text("last_clipboard.txt"), "' /tmp/last.txt '",
            text("/tmp/last.txt"), "''", text("last_clipboard.txt"), true);
        row(Key::SpecimenDir, "specimen_dir", Type::Text, text(""), "/srv/records", text("/srv/records"), "~", text(""),
            true);
        row(Key::SaveSpecimen, "save_specimen", Type::Bool, false, "true", true, "'maybe'", false, true);
        row(Key::SaveHistory, "save_history", Type::Bool, false, "on", true, "[]", false, true);
        // A written 1 counts as true for a boolean key.
        row(Key::SaveArtifacts, "save_artifacts", Type::Bool, false, "1", true, "'x'", false, true);
        row(Key::SaveEvalArchive, "save_eval_archive", Type::Bool, false, "yes", true, "{}", false, true);
        // The number 5 is not turned into the text "5"; the optional folder is simply absent.
        row(Key::EvalArchiveDir, "eval_archive_dir", Type::OptionalText, absent, "' /srv/archive '",
            text("/srv/archive"), "5", absent, true);
        row(Key::ContentStorageEnabled, "content_storage_enabled", Type::OptionalBool, absent, "false", false, "'true'",
            absent, true);
        row(Key::DocumentPatientRecordSave, "document_patient_record_save", Type::Bool, false, "on", true, "{}", false,
            true);
        row(Key::DocumentCollectionSessions, "document_collection_sessions", Type::Bool, false, "true", true, "'x'",
            false, true);
        row(Key::HistoryFile, "history_file", Type::Text, text("history.log"), "h.log", text("h.log"), "'  '",
            text("history.log"), true);
        row(Key::InputHistoryFile, "input_history_file", Type::Text, text("input_history.log"), "i.log", text("i.log"),
            "''", text("input_history.log"), true);
        row(Key::ReviewStaleSeconds, "review_stale_seconds", Type::Integer, 600, "900", 900, "soon", 600, false);
        row(Key::ReviewRetentionDays, "review_retention_days", Type::Integer, 60, "30", 30, "soon", 60, false);
        // The bad value shows the bound, not the default: 0 becomes 1, whereas 7 would mean the
        // key was ignored.
        row(Key::ReviewTrashDays, "review_trash_days", Type::Integer, 7, "3", 3, "0", 1, false);
        row(Key::ApiModel, "api.model", Type::Text, text("gemini-3.7-flash"), "' hospital/qwen3.8-27b '",
            text("hospital/qwen3.8-27b"), "''", text("gemini-3.7-flash"), true);
        row(Key::ApiTimeoutSeconds, "api.timeout_seconds", Type::Integer, 120, "90", 90, "true", 120, true);
        // For an optional choice an unknown word gives no value at all, since there is no default
        // word to return to.
        row(Key::Gemini37ThinkingLevel, "api.gemini_37_thinking_level", Type::OptionalChoice, absent, "High",
            text("high"), "max", absent, true);
        row(Key::Gemini38ThinkingLevel, "api.gemini_38_thinking_level", Type::OptionalChoice, absent, "low",
            text("low"), "[low]", absent, true);
        // Kept for a run's snapshot only: no typed reading, whatever is written.
        row(Key::ApiTimeout, "api.timeout", Type::Any, absent, "30", absent, "x", absent, true);
        row(Key::ApiThinkingLevel, "api.thinking_level", Type::Any, absent, "high", absent, "[1]", absent, true);
        row(Key::ApiGenerationConfig, "api.generation_config", Type::Any, absent, "{temperature: 0}", absent, "x",
            absent, true);
        row(Key::UpdatesEnabled, "updates.enabled", Type::Bool, false, "true", true, "'x'", false, true);
        row(Key::UpdatesEndpoint, "updates.endpoint", Type::OptionalText, absent, "' https://u.example '",
            text("https://u.example"), "''", absent, true);
        row(Key::UpdatesChannel, "updates.channel", Type::Choice, text("stable"), "Beta", text("beta"), "nightly",
            text("stable"), true);
        row(Key::UpdatesCheckOnStartup, "updates.check_on_startup", Type::Bool, true, "false", false, "[]", true, false);
        // Above the limit of 168 hours the limit itself is used; the default of 24 would be a
        // different rule.
        row(Key::UpdatesCheckIntervalHours, "updates.check_interval_hours", Type::Integer, 24, "12", 12, "1000", 168,
            true);
        row(Key::MfdsDirectApi, "medication_lookup.mfds_direct_api", Type::Bool, false, "true", true, "'x'", false,
            true);
        row(Key::HistoryPageSize, "history_page_size", Type::Integer, 40, "100", 100, "many", 40, true);
        row(Key::HistoryPreviewChars, "history_preview_chars", Type::Integer, 110, "200", 200, "many", 110, true);
        // Zero means no count for this key: it reads as absent, unlike multi_timeout_seconds,
        // where 0 is kept.
        row(Key::HistoryListCount, "history_list_count", Type::OptionalInteger, absent, "25", 25, "0", absent, true);
        // Here a quoted 'true' is not accepted and the default false stays, while
        // show_notification does take a quoted word. Two keys of the same type can differ in this.
        row(Key::HistoryQuickCopy, "history_quick_copy", Type::Bool, false, "true", true, "'true'", false, true);
        // A key added to the table without a row here fails as a row of its own.
        for (const settings::KeyInfo& info : settings::key_table()) {
            // The row's key of -1 makes keyTable() fail under the name of the uncovered key, so
            // the message tells which row to add.
            if (!covered.contains(QLatin1String(info.name)))
                QTest::newRow(info.name) << -1 << QString::fromLatin1(info.name) << 0 << absent << QByteArray()
                                         << absent << QByteArray() << absent << false;
        }
    }
    // Checks one table entry in two parts: first its description (name, type, default, time of
    // effect), then what value() returns with the key absent, well written and badly written.
    void keyTable()
    {
        QFETCH(int, key);
        QFETCH(QString, name);
        QFETCH(int, type);
        QFETCH(QVariant, fallback);
        QFETCH(QByteArray, good);
        QFETCH(QVariant, goodValue);
        QFETCH(QByteArray, bad);
        QFETCH(QVariant, badValue);
        QFETCH(bool, live);
        // Must come before key_info(): -1 is not a member of the enum and must not be looked up.
        if (key < 0)
            QFAIL("no row for this key");
        const settings::KeyInfo& info = settings::key_info(settings::Key(key));
        // Guards the lookup itself: an entry placed out of order in the table would return the
        // description of another key.
        QCOMPARE(int(info.key), key);
        QCOMPARE(QString::fromLatin1(info.name), name);
        QCOMPARE(int(info.type), type);
        QCOMPARE(info.apply, live ? settings::Apply::Live : settings::Apply::AtStart);
        QCOMPARE(info.fallback, fallback);

        // Absent from the file, and absent from an otherwise full file.
        QCOMPARE(settings::Settings().value(info.key), fallback);
        // The file is a valid mapping without the key, which is a different path from having no
        // tree at all as in the check above.
        writeFile(configPath(), "other: 1\n");
        QCOMPARE(settings::load_config().value(info.key), fallback);

        // A nested key is written inside its block.
        const auto file = [&name](const QByteArray& value) -> QByteArray {
            // Splits at the first dot: "api.model" with value x becomes "api:\n  model: x\n", and
            // a name without a dot becomes a single top-level line.
            const qsizetype dot = name.indexOf(QLatin1Char('.'));
            if (dot < 0)
                return name.toUtf8() + ": " + value + "\n";
            return name.left(dot).toUtf8() + ":\n  " + name.mid(dot + 1).toUtf8() + ": " + value + "\n";
        };
        // The same file is rewritten several times within one row, so load_config() must notice
        // each change and not answer from its earlier reading.
        writeFile(configPath(), file(good));
        QCOMPARE(settings::load_config().value(info.key), goodValue);
        writeFile(configPath(), "# a bad value\n" + file(bad));
        // The good value was read just before. A bad one must lead to the table's answer for that
        // key, not to the last good reading, which is meant for files that cannot be read as a
        // whole.
        QCOMPARE(settings::load_config().value(info.key), badValue);
    }

    // The release's config.yaml writes every key at the default of its row
    // (or leaves it out), so a fresh install reads as no file at all.
    void seedConfigWritesTheTableDefaults()
    {
        // QO_SEED_CONFIG is a path supplied by the build. The text is parsed directly, so neither
        // the temporary home nor the last good reading plays a part.
        const settings::Settings seed = settings::parse(yaml::load(readFile(QStringLiteral(QO_SEED_CONFIG))));
        // An empty tree would equal the defaults for each key and the loop below would prove
        // nothing.
        QVERIFY(!seed.tree().empty());
        // Goes through the table itself, so a key added there is compared without a change to this
        // test.
        for (const settings::KeyInfo& info : settings::key_table())
            QVERIFY2(seed.value(info.key) == settings::Settings().value(info.key), info.name);
    }

    // An entry as the file holds it, for the windows that show it as
    // written: any value, null kept; nothing when absent, when its block is
    // no mapping, or for a nested key's name written at the top level.
    void entryAsWritten_data()
    {
        // Given as text and parsed in the test without touching the disk.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("key");
        QTest::addColumn<QByteArray>("expected");  // JSON; empty for nothing
        using settings::Key;
        QTest::newRow("absent") << QByteArray("other: 1\n") << int(Key::SpecimenDir) << QByteArray();
        QTest::newRow("null") << QByteArray("specimen_dir: null\n") << int(Key::SpecimenDir) << QByteArray("null");
        // The key is meant to hold text, yet the list comes back unchanged: this reading does no
        // type check.
        QTest::newRow("no text") << QByteArray("specimen_dir: [a, 2]\n") << int(Key::SpecimenDir)
                                 << QByteArray("[\"a\",2]");
        // Stays the text "yes" and is not converted to a boolean, as value() would be free to do.
        QTest::newRow("quoted word") << QByteArray("save_specimen: 'yes'\n") << int(Key::SaveSpecimen)
                                     << QByteArray("\"yes\"");
        QTest::newRow("nested") << QByteArray("api:\n  model: m\n") << int(Key::ApiModel) << QByteArray("\"m\"");
        QTest::newRow("nested null") << QByteArray("api:\n  model:\n") << int(Key::ApiModel) << QByteArray("null");
        // "api: 3" has no inside to look in, so the nested key is absent; this must not raise an
        // error.
        QTest::newRow("block no mapping") << QByteArray("api: 3\n") << int(Key::ApiModel) << QByteArray();
        QTest::newRow("block null") << QByteArray("api:\n") << int(Key::ApiModel) << QByteArray();
        // Only the full place api.model counts. The last part of the name at the top level is a
        // different, unrelated entry.
        QTest::newRow("top-level name") << QByteArray("model: m\n") << int(Key::ApiModel) << QByteArray();
    }
    void entryAsWritten()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, key);
        QFETCH(QByteArray, expected);
        const std::optional<Json> written = settings::parse(yaml::load(file)).as_written(settings::Key(key));
        // Nothing becomes an empty array and a written null becomes the four letters "null", so
        // the comparison keeps the two apart.
        QCOMPARE(written ? QByteArray::fromStdString(written->dump()) : QByteArray(), expected);
    }

    // A run's snapshot keeps the listed entries as written, in the order
    // asked, a nested key inside its block, and nothing else of the file.
    void snapshotKeepsOnlyListedEntries()
    {
        using settings::Key;
        // api_key stands in the same block as a listed key; it must not come along when the block
        // is copied.
        const settings::Settings config = settings::parse(
            yaml::load("hotkey: f9\nsave_specimen: 'yes'\napi:\n  api_key: secret\n  model: m\nspecimen_dir: null\n"));
        // Two of the five are not in the file, api.timeout and show_notification, and must be left
        // out instead of being filled with a default.
        const Json kept = config.snapshot({Key::SpecimenDir, Key::ApiModel, Key::ApiTimeout, Key::SaveSpecimen,
                                           Key::ShowNotification});
        // Comparing the dumped text also checks the order: specimen_dir comes first because it was
        // asked for first, although it is the last line of the file. 'yes' stays a text and null
        // stays null.
        QCOMPARE(QByteArray::fromStdString(kept.dump()),
                 QByteArray(R"({"specimen_dir":null,"api":{"model":"m"},"save_specimen":"yes"})"));
        // The block is there even when the file has none of its keys, or no block at all.
        QCOMPARE(settings::parse(yaml::load("api: 3\n")).snapshot({Key::ApiModel}), Json({{"api", Json::object()}}));
        // history_file is absent and leaves no trace, while the asked-for nested key still
        // produces an empty "api" mapping.
        QCOMPARE(settings::Settings().snapshot({Key::ApiModel, Key::HistoryFile}), Json({{"api", Json::object()}}));
    }

    // Values that some readers used to take their own way: every reader now
    // asks the model, so the model's reading is the one that counts.
    void oneReadingOfEdgeValues_data()
    {
        // The file text, the key asked for, and the one value that the model must give.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("key");
        QTest::addColumn<QVariant>("value");
        using settings::Key;
        QTest::newRow("quoted false silences notices") << QByteArray("show_notification: 'false'\n")
                                                       << int(Key::ShowNotification) << QVariant(false);
        QTest::newRow("null notices keep the default") << QByteArray("show_notification: null\n")
                                                       << int(Key::ShowNotification) << QVariant(true);
        // A null counts as not written, so the value of save_artifacts takes over.
        QTest::newRow("null archive follows artifacts") << QByteArray("save_artifacts: true\nsave_eval_archive: null\n")
                                                        << int(Key::SaveEvalArchive) << QVariant(true);
        // The opposite case: an explicit no, even in quotes, beats save_artifacts: true.
        QTest::newRow("quoted no archive") << QByteArray("save_artifacts: true\nsave_eval_archive: 'no'\n")
                                           << int(Key::SaveEvalArchive) << QVariant(false);
    }
    // Goes through the file and load_config(), the path the program's readers take, rather than
    // parsing the text directly.
    void oneReadingOfEdgeValues()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, key);
        QFETCH(QVariant, value);
        writeFile(configPath(), file);
        QCOMPARE(settings::load_config().value(settings::Key(key)), value);
    }

    // ---- writers on the hand-edited fixture -----------------------------------------------

    void writersChangeOnlyTheirLines_data()
    {
        // Also covers files without a final break in both line-end styles, because appending to
        // them has to finish the last line first.
        QTest::addColumn<QString>("shape");
        for (const char* shape : {"lf", "crlf", "bom", "bom-crlf", "nofinal", "nofinal-crlf"})
            QTest::newRow(shape) << QString::fromLatin1(shape);
    }
    // Runs the writers one after another on a single file and applies the same edit by hand to
    // `expected`. The byte comparison after each step shows that comments, line ends and the byte
    // order mark elsewhere are untouched. The steps build on each other, so their order cannot be
    // changed freely.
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
        // The new key follows a blank line. For "nofinal" this gives the missing break, then the
        // blank line, then the key; the added breaks follow the file's own style.
        expected = withFinalBreak(expected, nl) + nl + "remote_clipboard_sync: true" + nl;
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::get_remote_clipboard_sync(), true);
        // The look-alike line indented under the deck must still belong to it, so the count of
        // four is checked after the append.
        QCOMPARE(settings::load_config().streamdeck_hotkeys().size(), size_t(4));

        // Every top-level line of the key, the installer's included.
        settings::set_top_level_config_bool(QStringLiteral("save_specimen"), false);
        // replaceOnce() also shows that exactly one line still said true before this call; a
        // second one would stop the run here.
        expected = replaceOnce(expected, "save_specimen: true", "save_specimen: false");
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::load_config().save_specimen(), false);

        // The multi-key writer: the last line of each key, new keys after the setup comment.
        const QString folder = QStringLiteral("C:\\Users\\김의사\\검체 기록");
        settings::set_config_keys(configPath(), Json {{"save_specimen", true},
                                                      {"specimen_dir", folder.toStdString()},
                                                      {"content_storage_enabled", true}});
        // The text includes the start of the following line because "save_specimen: false" may by
        // now stand in the file more than once. Together with the "D:" folder line it names the
        // last occurrence.
        QByteArray lastSave = "save_specimen: false" + nl + "specimen_dir: \"D:";
        expected = replaceOnce(expected, lastSave, "save_specimen: true" + nl + "specimen_dir: \"D:");
        // In the file a backslash is doubled inside double quotes, so the four in this source
        // stand for two. The Korean letters are written directly, not as escapes.
        expected = replaceOnce(expected, "specimen_dir: \"D:\\\\Records\\\\진료\"",
                               "specimen_dir: \"C:\\\\Users\\\\김의사\\\\검체 기록\"");
        // Only content_storage_enabled is new, so it alone goes to the end; the two keys that
        // already had a line were changed where they stood.
        expected += nl + "# Patient record auto-save configured by first-run setup" + nl + "content_storage_enabled: true" + nl;
        QCOMPARE(readFile(configPath()), expected);
        settings::Settings config = settings::load_config();
        QCOMPARE(config.specimen_dir(), folder);
        QCOMPARE(config.save_specimen(), true);
        QCOMPARE(config.content_storage_enabled(), std::optional<bool>(true));

        // The model: the one-line api mapping is followed by a block that keeps its other settings.
        QCOMPARE(settings::set_current_model(QStringLiteral("hospital/qwen3.8-27b")), QStringLiteral("hospital/qwen3.8-27b"));
        // The timeout keeps its bare number and the thinking level is written in quotes. The
        // one-line mapping stays in the file, and since the last entry of a key counts, the new
        // block decides.
        expected += "api:" + nl + "  model: \"hospital/qwen3.8-27b\"" + nl + "  timeout_seconds: 90" + nl +
                    "  gemini_38_thinking_level: \"low\"" + nl;
        QCOMPARE(readFile(configPath()), expected);
        config = settings::load_config();
        QCOMPARE(settings::get_current_model(), QStringLiteral("hospital/qwen3.8-27b"));
        QCOMPARE(config.api_timeout_seconds(), 90);
        QCOMPARE(config.gemini_38_thinking_level(), std::optional<QString>(QStringLiteral("low")));

        // A second model change edits that block in place.
        models::save_model(QStringLiteral("gemini-3.8-flash"));
        // No third api entry may appear: the block written by the previous step is now the one
        // edited.
        expected = replaceOnce(expected, "  model: \"hospital/qwen3.8-27b\"", "  model: \"gemini-3.8-flash\"");
        QCOMPARE(readFile(configPath()), expected);
        QCOMPARE(settings::get_save_model(), QStringLiteral("gemini-3.8-flash"));

        // After all the writes the folder holds nothing but config.yaml, so temporary copies have
        // been renamed or removed.
        QCOMPARE(folderEntries(m_home->baseDir()), QStringList {QStringLiteral("config.yaml")});
    }

    // Missing and empty are different cases for this writer: a file that is not there is an error,
    // one of zero bytes is filled.
    void boolWriterOnMissingOrEmptyFile()
    {
        QVERIFY_THROWS_EXCEPTION(settings::SettingsWriteError,
                                 settings::set_notification_sound(false));
        // The refusal must not leave an empty file behind, which a later call would take for an
        // existing one.
        QVERIFY(!QFile::exists(configPath()));

        writeFile(configPath(), "");
        settings::set_notification_sound(false);
        // The blank line that separates an appended key is written even when nothing stands before
        // it.
        QCOMPARE(readFile(configPath()), QByteArray("\nnotification_sound: false\n"));
    }

    // Unlike the boolean writer, set_config_keys() makes the file itself when there is none, and
    // puts one comment line above the whole group of new keys.
    void multiKeyWriterCreatesMissingFile()
    {
        settings::set_config_keys(configPath(), Json {{"save_specimen", true}, {"specimen_dir", "/srv/records"}});
        QCOMPARE(readFile(configPath()), QByteArray("\n# Patient record auto-save configured by first-run setup\n"
                                                    "save_specimen: true\nspecimen_dir: \"/srv/records\"\n"));
        // Each appending call adds its own comment line; numbers are quoted text.
        settings::set_config_keys(configPath(), Json {{"review_trash_days", 5}});
        QVERIFY(readFile(configPath()).endsWith("# Patient record auto-save configured by first-run setup\n"
                                                "review_trash_days: \"5\"\n"));
        // The tree holds the text "5", not the number. A reader has to accept quoted digits for
        // such a key to take effect.
        QCOMPARE(settings::load_config().tree()["review_trash_days"], Json("5"));
    }

    // Values that could break the one-line form, change their meaning as YAML, or be altered by
    // escaping and reading back.
    void writtenTextReadsBack_data()
    {
        QTest::addColumn<QString>("value");
        // The backslash at the end would escape the closing quote if it were not doubled.
        QTest::newRow("windows folder") << QStringLiteral("C:\\Users\\doctor\\records\\");
        QTest::newRow("line break") << QStringLiteral("/srv/records\nsecond line");
        QTest::newRow("cr lf and tab") << QStringLiteral("a\r\nb\tc");
        QTest::newRow("quotes") << QStringLiteral("say \"hi\" and 'bye'");
        // The NUL is added as a QChar of its own; toStdString() keeps it, so the value really
        // reaches the writer with a zero inside.
        QTest::newRow("control characters") << QStringLiteral("bell\a esc\x1b del\x7f nul") + QChar(0);
        // U+0085, U+2028 and U+2029 count as line breaks in YAML 1.1, so writing them bare could
        // split or fold the value.
        QTest::newRow("unicode breaks") << QStringLiteral("next\u0085line\u2028sep\u2029para");
        QTest::newRow("byte order mark inside") << QStringLiteral("x\uFEFFy");
        // Characters beyond U+FFFF take two units in a QString. If those units were escaped one by
        // one, they would form a surrogate pair, which YAML does not join.
        QTest::newRow("above U+FFFF") << QStringLiteral("기록 😀 𝄞 폴더");
        QTest::newRow("yaml-looking") << QStringLiteral("# not a comment: {a: [1]} &x *y");
        // specimen_dir must come back with its blanks, so neither the writer nor the reader may
        // trim it.
        QTest::newRow("blanks around") << QStringLiteral("  padded  ");
        QTest::newRow("empty") << QString();
    }
    // Changes an existing line, then looks at the bytes for the form and at load_config() for the
    // value.
    void writtenTextReadsBack()
    {
        QFETCH(QString, value);
        writeFile(configPath(), "# settings\nspecimen_dir: \"\"\n");
        settings::set_config_keys(configPath(), Json {{"specimen_dir", value.toStdString()}});
        const QByteArray bytes = readFile(configPath());
        // Lower-casing first makes the search cover both spellings of the hexadecimal digits.
        QVERIFY2(!bytes.toLower().contains("\\ud8") && !bytes.toLower().contains("\\udc") &&
                     !bytes.toLower().contains("\\ude"),
                 "surrogate escapes written");
        // One break ends the comment and one ends the entry; a value's own line breaks must
        // therefore have been escaped.
        QCOMPARE(bytes.count('\n'), 2); // still one line
        QCOMPARE(settings::load_config().specimen_dir(), value);
    }

    // A writer that changes lines in place keeps the readers' parse instead
    // of parsing again: what it keeps must be what a fresh parse reads.
    void inPlaceChangesReadAsAFreshParse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("writer");
        // Holds a line for each of the three writers, so with this base alone every change can be
        // made in place.
        const QByteArray base = "# settings\nhotkey: \"ctrl+alt+q\"\nnotification_sound: true\nsave_specimen: true\n"
                                "specimen_dir: \"/srv/old\"\napi:\n  model: \"gemini-3.7-flash\"\n";
        // The rows below are made once per writer; the writer's name in front keeps the row names
        // distinct.
        for (const QString& writer : {QStringLiteral("bool"), QStringLiteral("keys"), QStringLiteral("model")}) {
            const QByteArray w = writer.toLatin1() + ", ";
            QTest::newRow(QByteArray(w + "plain").constData()) << base << writer;
            QTest::newRow(QByteArray(w + "crlf").constData()) << QByteArray(base).replace("\n", "\r\n") << writer;
            QTest::newRow(QByteArray(w + "bom").constData()) << QByteArray("\xEF\xBB\xBF" + base) << writer;
            // Repeats the keys after the api block. The later line is the one that counts on
            // reading, so the kept reading must follow that line too.
            QTest::newRow(QByteArray(w + "duplicates").constData()) << QByteArray(base + "notification_sound: true\nsave_specimen: true\nspecimen_dir: \"/a\"\n")
                                            << writer;
            // This text has no api block, so the model writer has no line to edit here, while the
            // other two must deal with a comment behind the value.
            QTest::newRow(QByteArray(w + "trailing comments").constData()) << QByteArray("notification_sound: true # sound\nsave_specimen: true  # keep\n"
                                                                 "specimen_dir: '/srv/x' # quoted\n")
                                                   << writer;
            // Key-looking lines inside a quoted text spanning lines.
            QTest::newRow(QByteArray(w + "inside a quoted text").constData())
                << QByteArray("note: \"first\nnotification_sound: true\nspecimen_dir: x\"\n") + base << writer;
            // The literal is split before "b" because a hexadecimal escape takes in all digits
            // that follow; "\xA8b" would be read as one number.
            QTest::newRow(QByteArray(w + "unicode line separator").constData()) << QByteArray("note: \"a\xE2\x80\xA8" "b\"\n" + base) << writer;
            QTest::newRow(QByteArray(w + "block text before").constData()) << QByteArray("note: |\n  notification_sound: true\n  specimen_dir: x\n" + base)
                                                   << writer;
        }
        // The api block's own shapes: other keys, comments, nested mappings,
        // a block after it, an anchor another entry names, an earlier api.
        const QByteArray api = "api:\n  # the model in use\n  timeout_seconds: 120\n  model: \"gemini-3.7-flash\"\n"
                               "  nested:\n    model: \"inner\"\n\n# next\nhotkey: \"f9\"\n";
        // The nested mapping has a "model" of its own, indented further. Changing that one would
        // leave the real setting as it was and show up as a difference in current_model().
        QTest::newRow("model, api block with neighbours") << QByteArray(api) << QStringLiteral("model");
        // Two api blocks stand in the file and the later one decides, so a kept reading based on
        // the first would differ from the fresh parse.
        QTest::newRow("model, earlier api block") << QByteArray("api:\n  model: \"x\"\n" + api) << QStringLiteral("model");
        // "copy" repeats the block through the alias. A change to the model therefore alters two
        // places in the tree, and the kept reading has to show both.
        QTest::newRow("model, anchored api block")
            << QByteArray("api: &shared\n  model: \"gemini-3.7-flash\"\ncopy: *shared\n") << QStringLiteral("model");
        // The line to change is the very end of the file and has no break after it.
        QTest::newRow("model, last block, no final break") << QByteArray("hotkey: f9\napi:\n  model: \"gemini-3.7-flash\"")
                                                            << QStringLiteral("model");
    }
    // `kept` comes from what the settings code holds after the write and `fresh` from the bytes on
    // the disk. The typed getters are compared first, so a difference shows its key before the
    // whole trees are compared.
    void inPlaceChangesReadAsAFreshParse()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, writer);
        writeFile(configPath(), text);
        settings::load_config(); // the version the writer starts from is parsed
        runWriter(writer);
        const settings::Settings kept = settings::load_config();
        // Parsed directly, without load_config(), so nothing remembered can influence it.
        const settings::Settings fresh = settings::parse(yaml::load(readFile(configPath())));
        QCOMPARE(kept.notification_sound(), fresh.notification_sound());
        QCOMPARE(kept.save_specimen(), fresh.save_specimen());
        QCOMPARE(kept.specimen_dir(), fresh.specimen_dir());
        QCOMPARE(kept.hotkey(), fresh.hotkey());
        QCOMPARE(kept.tree(), fresh.tree());
        // Equality alone would also hold if the writer had done nothing, so the new value is
        // checked as well.
        if (writer == u"bool")
            QCOMPARE(fresh.notification_sound(), false);
        else if (writer == u"keys")
            QCOMPARE(fresh.specimen_dir(), QStringLiteral("/tmp/elsewhere"));
        else
            QCOMPARE(fresh.current_model(), QStringLiteral("hospital/qwen3.8-27b"));
    }

    // Rows where a change of one line would leave a file that does not read or does not hold the
    // new value. The writer has to find that out before it replaces the file.
    void writersRefuseChangesThatWouldNotApply_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("message"); // empty: any reason
        const QString bracketsOnLine1 =
            QStringLiteral("config.yaml 파일의 1번째 줄을 읽을 수 없어 저장하지 않았습니다: 괄호 [ ] 또는 { }의 짝이 맞지 "
                           "않습니다. 메모장 등으로 그 줄을 고쳐 저장한 뒤 다시 시도하세요.");
        // The value sits on the next line; rewriting only the key line would break the file.
        QTest::newRow("bool, value on next line") << QByteArray("notification_sound:\n  true\n") << QStringLiteral("bool")
                                                  << QString();
        // save_specimen could be changed without trouble here, but the keys of one call belong
        // together: nothing is written if one of them cannot be.
        QTest::newRow("keys, value on next line")
            << QByteArray("specimen_dir:\n  \"/old\"\nsave_specimen: false\n") << QStringLiteral("keys") << QString();
        // A file that is already broken is not read, so no change to it
        // would apply: each writer says which line to mend, in Korean.
        QTest::newRow("bool, broken file") << QByteArray("hotkey: [f1\nnotification_sound: true\n") << QStringLiteral("bool")
                                           << bracketsOnLine1;
        QTest::newRow("model, broken file") << QByteArray("hotkey: [f1\napi:\n  model: x\n") << QStringLiteral("model")
                                            << bracketsOnLine1;
        QTest::newRow("keys, broken file") << QByteArray("hotkey: [f1\nsave_specimen: true\n") << QStringLiteral("keys")
                                           << bracketsOnLine1;
        // No line is named because the list is correct YAML in each line; what is wrong is the
        // shape of the file as a whole.
        QTest::newRow("keys, list file")
            << QByteArray("- a\n- b\n") << QStringLiteral("keys")
            << QStringLiteral("config.yaml 파일을 읽을 수 없어 저장하지 않았습니다: '이름: 값' 목록 형식이 아닙니다. "
                              "메모장 등으로 파일을 고쳐 저장한 뒤 다시 시도하세요.");
    }
    // Expects the exception and afterwards an unchanged file and folder, whichever writer was
    // asked.
    void writersRefuseChangesThatWouldNotApply()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, writer);
        QFETCH(QString, message);
        writeFile(configPath(), text);
        try {
            runWriter(writer);
            QFAIL("the writer reported success");
        } catch (const settings::SettingsWriteError& e) {
            // what() carries UTF-8 bytes, so the Korean text has to be converted back before it is
            // compared.
            const QString told = QString::fromUtf8(e.what());
            QVERIFY(!told.isEmpty());
            if (!message.isEmpty())
                QCOMPARE(told, message);
        }
        // Byte for byte the text from before the call: a refusal is not allowed to tidy up
        // anything either.
        QCOMPARE(readFile(configPath()), text);
        QCOMPARE(folderEntries(m_home->baseDir()), QStringList {QStringLiteral("config.yaml")});
    }

    // What the clinician is told of a config.yaml that gives no settings of
    // its own: the file, the line, what is wrong and what to do; nothing for
    // a file that reads, is missing, or holds nothing yet (writers fill it).
    void configProblemNamesFileAndLine_data()
    {
        // The word "missing" is a marker for the test and is not written to the file.
        QTest::addColumn<QByteArray>("text"); // "missing": no file
        QTest::addColumn<QString>("told");    // empty: no problem
        // The tail shared by the faults with a line number. @PATH@ is filled in by the test,
        // because the home folder is made for each row after these rows were built.
        const QString fix = QStringLiteral(" 메모장 등으로 그 줄을 고쳐 저장하면 곧바로 다시 읽습니다. 고칠 때까지 작업 기록을 "
                                           "남기지 않습니다. 파일: @PATH@");
        QTest::newRow("open bracket") << QByteArray("save_specimen: true\nhotkey: [x\n")
                                      << QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없습니다: 괄호 [ ] 또는 { }의 "
                                                        "짝이 맞지 않습니다.") + fix;
        QByteArray bomb = "hotkey: f2\nextra:\n  a: &a [x,x,x,x,x,x,x,x,x,x]\n";
        for (char c = 'b'; c <= 'j'; ++c) {
            // Indented by two blanks to sit under "extra", a key the program does not use: the
            // expansion has to be refused even there.
            bomb += QByteArray("  ") + c + ": &" + c + " [";
            for (int i = 0; i < 10; ++i)
                bomb += QByteArray(i ? ",*" : "*") + char(c - 1);
            bomb += "]\n";
        }
        QTest::newRow("alias bomb under an extra key")
            << bomb
            << QStringLiteral("config.yaml 파일의 8번째 줄을 읽을 수 없습니다: 앵커(&)와 별칭(*)이 지나치게 많이 펼쳐지는 "
                              "내용이어서 읽지 않았습니다.") + fix;
        QTest::newRow("a list") << QByteArray("- a\n- b\n")
                                << QStringLiteral("config.yaml 파일을 읽을 수 없습니다: '이름: 값' 목록 형식이 아닙니다. 메모장 "
                                                  "등으로 파일을 고쳐 저장하면 곧바로 다시 읽습니다. 고칠 때까지 작업 기록을 "
                                                  "남기지 않습니다. 파일: @PATH@");
        QTest::newRow("reads") << QByteArray("hotkey: f9\n") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("only comments") << QByteArray("# nothing yet\n") << QString();
        QTest::newRow("missing") << QByteArray("missing") << QString();
    }
    // Walks through good, faulty and mended with one file and no reset in between, so the answer
    // must follow the file as it is now.
    void configProblemNamesFileAndLine()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, told);
        writeFile(configPath(), "hotkey: f9\n");
        // A healthy file first, so a problem reported later comes from the row's text.
        QVERIFY(!settings::config_problem());
        if (text == "missing")
            QVERIFY(QFile::remove(configPath()));
        else
            writeFile(configPath(), text);
        const std::optional<settings::ConfigProblem> problem = settings::config_problem();
        // No problem is turned into an empty text, which lets the rows that read, are empty or are
        // missing use the same comparison.
        QCOMPARE(problem ? problem->message() : QString(), QString(told).replace(QStringLiteral("@PATH@"), configPath()));
        // Mended: nothing to tell.
        writeFile(configPath(), "hotkey: f8\n");
        // The earlier fault must not be remembered once the file reads again.
        QVERIFY(!settings::config_problem());
    }

    // A hand-edited or damaged YAML file is told at the line where its fault
    // starts, by its cause, with a remedy that can be followed: a quote left
    // open that the parser notices only at the next quote lines below, bytes
    // that are not UTF-8 (a Korean Windows encoding, a file cut inside a
    // character), a tab, a UTF-16 file, and something that is no file at all.
    void yamlFaultsAreToldWhereTheyStart_data()
    {
        QTest::addColumn<QString>("file");    // config.yaml: as the tray tells it; else as a rules file is read
        QTest::addColumn<QByteArray>("text"); // "@folder", "@fifo", "@device": that stands at the file's name
        // The line is counted from 1; 0 stands for a fault of the file as a whole.
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("told"); // @PATH@: the file
        // Harmless filler, one entry per line, so index i of the list is line i + 1 of the file
        // and a fault can be put on a known line.
        const auto lines = [](int count) {
            QList<QByteArray> out;
            for (int i = 1; i <= count; ++i)
                out << "extra_" + QByteArray::number(i) + ": value " + QByteArray::number(i);
            return out;
        };
        // %1 takes the line number through arg(); the cause and the remedy are added behind it.
        const QString config = QStringLiteral("config.yaml 파일의 %1번째 줄을 읽을 수 없습니다: ");
        const QString wholeConfig = QStringLiteral("config.yaml 파일을 읽을 수 없습니다: ");
        const QString meanwhile = QStringLiteral(" 고칠 때까지 작업 기록을 남기지 않습니다. 파일: @PATH@");
        const QString editLine = QStringLiteral(" 메모장 등으로 그 줄을 고쳐 저장하면 곧바로 다시 읽습니다.") + meanwhile;

        QList<QByteArray> quoted = lines(60);
        quoted[11] = "extra_12: \"left open";
        quoted[41] = "extra_42: \"closed\"";
        QTest::newRow("config: quote open on 12, next quote on 42")
            << QStringLiteral("config.yaml") << quoted.join('\n') + '\n' << 12
            << config.arg(12) + QStringLiteral("따옴표가 닫히지 않았습니다.") + editLine;
        QList<QByteArray> single = lines(20);
        single[2] = "  - 'left open";
        single[3] = "  - 'next'";
        single.insert(2, "hotkeys:");
        QTest::newRow("config: single quote open in a list")
            << QStringLiteral("config.yaml") << single.join('\n') + '\n' << 4
            << config.arg(4) + QStringLiteral("따옴표가 닫히지 않았습니다.") + editLine;

        const QString notUtf8 = QStringLiteral("UTF-8이 아닌 글자나 제어 문자가 있습니다. 메모장 등으로 그 줄을 고쳐 "
                                               "UTF-8로 저장하면 곧바로 다시 읽습니다.")
                                + meanwhile;
        QList<QByteArray> korean = lines(9);
        korean[4] = "extra_5: \xC7\xD1\xB1\xDB"; // 한글 as a Korean Windows editor saves it
        QTest::newRow("config: bytes of another encoding on 5")
            << QStringLiteral("config.yaml") << korean.join('\n') + '\n' << 5 << config.arg(5) + notUtf8;
        // Forty-nine full lines and a fiftieth without a break. Removing one byte leaves the last
        // syllable with two of its three bytes, at the very end of the file.
        QByteArray cut = lines(49).join('\n') + "\nextra_50: " + QStringLiteral("한글").toUtf8();
        cut.chop(1);
        QTest::newRow("config: cut inside a character on 50")
            << QStringLiteral("config.yaml") << cut << 50 << config.arg(50) + notUtf8;
        QTest::newRow("config: control character on 3, CR LF")
            << QStringLiteral("config.yaml") << QByteArray("hotkey: f9\r\nsave_specimen: true\r\nextra: a\x01\r\n") << 3
            << config.arg(3) + notUtf8;

        const QString tab = QStringLiteral("들여쓰기에 탭 문자가 있습니다(YAML은 스페이스로만 들여씁니다). 메모장 등으로 그 "
                                           "줄의 탭을 스페이스로 바꿔 저장하면 곧바로 다시 읽습니다.")
                            + meanwhile;
        // Here the tab follows a line indented by blanks, in the next row it is the first
        // indentation of the block. Parsers may meet these at different points, but both must be
        // told as a tab.
        QTest::newRow("config: tab under spaces")
            << QStringLiteral("config.yaml") << QByteArray("hotkey: f9\napi:\n  model: x\n\tkey: y\n") << 4
            << config.arg(4) + tab;
        QTest::newRow("config: tab as the only indentation")
            << QStringLiteral("config.yaml") << QByteArray("hotkey: f9\napi:\n\tmodel: x\n") << 3 << config.arg(3) + tab;

        const QString utf16 = wholeConfig + QStringLiteral("UTF-8이 아닌 UTF-16으로 저장된 파일입니다. 메모장 등으로 "
                                                           "파일을 UTF-8로 다시 저장하면 곧바로 다시 읽습니다.")
                              + meanwhile;
        // Contains Korean letters besides ASCII, so not every second byte of the encoded text is
        // zero.
        const QString settingsText = QStringLiteral("hotkey: f9\nsave_specimen: true\n# 메모\n");
        // The length is given because the array holds raw bytes, the mark FF FE, which announces
        // low byte first.
        QByteArray le("\xFF\xFE", 2);
        QByteArray be;
        // Writes each UTF-16 unit in both byte orders: "h" is 68 00 in `le` and 00 68 in `be`.
        // `be` gets no mark, so it has to be recognized by its content.
        for (const QChar c : settingsText) {
            le += char(c.unicode() & 0xFF);
            le += char(c.unicode() >> 8);
            be += char(c.unicode() >> 8);
            be += char(c.unicode() & 0xFF);
        }
        QTest::newRow("config: UTF-16 with a byte order mark") << QStringLiteral("config.yaml") << le << 0 << utf16;
        QTest::newRow("config: UTF-16 without a byte order mark") << QStringLiteral("config.yaml") << be << 0 << utf16;

        // Begins with the ending that completes the verb stem before it, which is why the folder
        // and special-file texts stop in the middle of a word.
        const QString restart = QStringLiteral("세요. Quillorbit을 다시 시작하면 기본 설정으로 config.yaml을 새로 "
                                               "만듭니다(보관해 둔 config.yaml이 있으면 그 자리에 두세요).")
                                + meanwhile;
        QTest::newRow("config: a folder") << QStringLiteral("config.yaml") << QByteArray("@folder") << 0
                                          << wholeConfig
                                                 + QStringLiteral("파일이 있어야 할 자리에 같은 이름의 폴더가 있습니다. 그 "
                                                                  "폴더를 다른 곳으로 옮기거나 이름을 바꾸")
                                                 + restart;
        const QString special = wholeConfig
                                + QStringLiteral("파일이 있어야 할 자리에 일반 파일이 아닌 것(파이프나 장치 파일)이 있습니다. "
                                                 "그것을 다른 곳으로 옮기거나 지우")
                                + restart;
        // A FIFO must be recognized without opening it for a blocking read, as the test has no
        // writer for it.
        QTest::newRow("config: a FIFO") << QStringLiteral("config.yaml") << QByteArray("@fifo") << 0 << special;
        QTest::newRow("config: a device") << QStringLiteral("config.yaml") << QByteArray("@device") << 0 << special;

        // A rules file: the same line and words, with its reader's remedy.
        const QByteArray renal = "# TEST-ONLY: invented names and numbers, not clinical data.\n"
                                 "reviewed_at: \"2000-01-01 test-only\"\n"
                                 "drugs:\n"
                                 "  zeta_test:\n"
                                 "    display_name: \"Zeta TEST\"\n"
                                 "    name: \"Zeta TEST 메모\"\n"
                                 "    availability: planned\n"
                                 "    profiles:\n"
                                 "      hap_vap:\n"
                                 "        base_regimen: \"1 unit q8h (fake)\n"
                                 "        max_regimen: \"2 unit q8h (fake)\"\n"
                                 "        infusion: \"30 min (fake)\"\n";
        QTest::newRow("renal_dosing.yaml: quote open on 10, next quote on 11")
            << QStringLiteral("renal_dosing.yaml") << renal << 10
            << QStringLiteral("renal_dosing.yaml 파일의 10번째 줄을 읽을 수 없습니다: 따옴표가 닫히지 않았습니다. "
                              "배포 담당자에게 알리세요.");
        QTest::newRow("renal_dosing.yaml: tab")
            << QStringLiteral("renal_dosing.yaml") << QByteArray(renal).replace("    availability", "\tavailability") << 7
            << QStringLiteral("renal_dosing.yaml 파일의 7번째 줄을 읽을 수 없습니다: 들여쓰기에 탭 문자가 있습니다(YAML은 "
                              "스페이스로만 들여씁니다). 배포 담당자에게 알리세요.");
    }
    // Puts the row's object at the file's name, then checks the message. config.yaml is asked
    // through config_problem(), another file through yaml::load_file(), which reports by an
    // exception.
    void yamlFaultsAreToldWhereTheyStart()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, text);
        QFETCH(int, line);
        QFETCH(QString, told);
        const QString path = file == u"config.yaml" ? configPath() : m_home->baseDir() + QLatin1Char('/') + file;
        // A good reading is made first and the file removed again, because mkdir, mkfifo and
        // symlink refuse a name that is taken.
        if (file == u"config.yaml") {
            writeFile(path, "hotkey: f9\n");
            QVERIFY(!settings::config_problem());
            QVERIFY(QFile::remove(path));
        }
        // Kept in a variable so that the pointers passed to the system calls below stay valid.
        const QByteArray encoded = QFile::encodeName(path);
        if (text == "@folder")
            QVERIFY(QDir().mkdir(path));
        else if (text == "@fifo")
            QCOMPARE(::mkfifo(encoded.constData(), 0600), 0);
        else if (text == "@device")
            QCOMPARE(::symlink("/dev/null", encoded.constData()), 0);
        else
            writeFile(path, text);
        // For the rules-file rows the placeholder does not occur and the text stays as it is.
        told.replace(QStringLiteral("@PATH@"), path);

        if (file == u"config.yaml") {
            const std::optional<settings::ConfigProblem> problem = settings::config_problem();
            QVERIFY(problem);
            QCOMPARE(problem->message(), told);
            QCOMPARE(problem->line, line);
            // The other places the fault is told say the same cause, and no
            // editor's remedy where there is nothing to edit.
            const QString notSaved = problem->not_saved_message();
            QVERIFY2(notSaved.contains(told.section(QStringLiteral(": "), 1, 1).section(QStringLiteral(". "), 0, 0)),
                     qPrintable(notSaved));
            if (notAnEdit(problem->problem)) {
                // The two searched words are "Notepad" and the verb for correcting text; for a
                // folder, FIFO or device neither may appear in the shorter messages.
                for (const QString& other : {notSaved, problem->short_message(), problem->records_not_kept_message()})
                    QVERIFY2(!other.contains(QStringLiteral("메모장")) && !other.contains(QStringLiteral("고쳐")),
                             qPrintable(other));
            }
        } else {
            // QFAIL returns from the test, so reaching it means that load_file() accepted the
            // broken file without throwing.
            try {
                yaml::load_file(path, QStringLiteral("배포 담당자에게 알리세요."));
                QFAIL("the file was read");
            } catch (const yaml::YamlError& e) {
                QCOMPARE(QString::fromUtf8(e.what()), told);
                QCOMPARE(e.line(), line);
            }
        }
    }

    // With storage off every line's text is omitted, yet the log still says
    // what kind of fault and which line, and never the file's text.
    void faultKindAndLineStayInTheLog()
    {
        // The log is kept apart from config.yaml, in the home's root instead of the path given by
        // configPath().
        const QString logPath = m_home->root() + QStringLiteral("/settings.log");
        // Set before the logger starts, so no line is written while an earlier permission is still
        // in force.
        log::set_content_permission(nullptr);
        log::setup_file_logger(logPath);
        writeFile(configPath(), "specimen_dir: \"/secret/ward\"\nhotkey: [ctrl\n");
        // Unlike load_config(), this call has no last good reading to offer and returns nothing
        // for a file that does not read.
        QVERIFY(!settings::load_config_exact());
        // The logger is closed before the file is read, so the check does not depend on lines
        // still waiting to be written. It also keeps the logger from reaching into the next row's
        // home.
        log::shutdown_logger();
        const QString logged = QString::fromUtf8(readFile(logPath));
        QVERIFY2(logged.contains(QStringLiteral(
                     "config.yaml unreadable (brackets, line 2); content storage stays off until it reads")),
                 qPrintable(logged));
        // Looks for a piece of the readable first line and of the broken second one; neither may
        // get into the log, not even as part of an error text.
        QVERIFY2(!logged.contains(QStringLiteral("secret")) && !logged.contains(QStringLiteral("[ctrl")),
                 qPrintable(logged));
    }

    // ---- failing disks --------------------------------------------------------------------------

    void readOnlyFolderLeavesFileUntouched_data()
    {
        // The names must be those runWriter() knows. fullDiskLeavesFileUntouched() uses the same
        // rows.
        QTest::addColumn<QString>("writer");
        QTest::newRow("bool") << QStringLiteral("bool");
        QTest::newRow("keys") << QStringLiteral("keys");
        QTest::newRow("model") << QStringLiteral("model");
    }
    void readOnlyFolderLeavesFileUntouched()
    {
        QFETCH(QString, writer);
        // The shape with the most to lose: a byte order mark and CR LF both have to survive a
        // failed write.
        const QByteArray original = variant(fixture("settings_config.yaml"), QStringLiteral("bom-crlf"));
        writeFile(configPath(), original);
        // Taken before the folder is locked, to compare afterwards that no temporary copy is left.
        const QStringList before = folderEntries(m_home->baseDir());
        {
            // Lives in a block of its own, so the folder is writable again before the comparisons
            // and before cleanup() removes the home.
            ReadOnlyFolder readOnly(m_home->baseDir());
            // Without a real lock the writer would succeed and the test would fail for the wrong
            // reason, so it is skipped.
            if (!readOnly.effective())
                QSKIP("cannot make a folder read-only here");
            // The reason looked for is "write permission" in Korean.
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
        // Written in full before the limit is set; under the limit this text of more than 64 KiB
        // could not be created at all.
        writeFile(configPath(), original);
        const QStringList before = folderEntries(m_home->baseDir());
        {
            // The writer has to produce a copy of over 65,536 bytes but meets the limit at 16,384,
            // so it fails part of the way through the new file, not at opening it. The block ends
            // the limit before the file is read back.
            FileSizeLimit full(16 * 1024);
            expectSaveFailure(writer, QStringLiteral("디스크 공간"));
        }
        QCOMPARE(readFile(configPath()), original);
        // The partly written copy must be gone again.
        QCOMPARE(folderEntries(m_home->baseDir()), before);
    }

    // ---- the tray's patient-save state ----------------------------------------------------------

    void saveSpecimenState_data()
    {
        // @DIR@ stands for a folder that the test creates for the row.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("on with folder") << QByteArray("save_specimen: true\nspecimen_dir: \"@DIR@\"\n") << true;
        // A folder alone does not turn saving on; save_specimen has to be written as well.
        QTest::newRow("absent with folder") << QByteArray("specimen_dir: \"@DIR@\"\n") << false;
        QTest::newRow("on without folder") << QByteArray("save_specimen: true\n") << false;
        // A relative path is refused even though a folder called "records" is created by the test:
        // it would depend on the working directory.
        QTest::newRow("on with relative folder") << QByteArray("save_specimen: true\nspecimen_dir: records\n") << false;
        // The parent exists and only the last part is missing, so the check must look at the
        // folder itself.
        QTest::newRow("on with missing folder") << QByteArray("save_specimen: true\nspecimen_dir: \"@DIR@/gone\"\n") << false;
    }
    // Tests the answer for the switch and the folder together: it is true only with saving on and
    // an absolute path to an existing folder.
    void saveSpecimenState()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, expected);
        const QString records = m_home->path(QStringLiteral("records"));
        QVERIFY(QDir().mkpath(records));
        // replace() changes the fetched copy in place, so the file receives the real path of this
        // row's home.
        writeFile(configPath(), text.replace("@DIR@", records.toUtf8()));
        QCOMPARE(storage::get_save_specimen_enabled(), expected);
    }
};

// Runs the slots with a QCoreApplication, so no display is needed. The class with Q_OBJECT is
// defined in this source file, which is why its generated moc code is included after it.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
