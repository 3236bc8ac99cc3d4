// The validated settings writer and the storage commit on a real config.yaml:
// which lines change, every refusal with its Korean message and the file
// byte-identical after it, the rollback when the write itself fails (a full
// disk, a file-size limit), folder names in Korean and above U+FFFF read back
// through the YAML reader; the storage path rules; the dictation preferences
// with and without a dictation window serving its endpoint.
#include "core/dictation/speech_preferences.h"
#include "core/hub/hub_ipc.h"
#include "core/hub/hub_preferences.h"
#include "full_disk.h"
#include "temp_home.h"
#include "utils/settings.h"
#include "utils/yaml.h"

#include <QDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/stat.h>

using namespace qo;

namespace {

// A file holding only a comment leaves every setting at its default. The Korean text also puts
// multi-byte characters into the byte-for-byte comparison after a refusal.
constexpr const char* kHeader = "# Quillorbit 설정\n";
const QString kBrokenOnLine2 = QStringLiteral("config.yaml 파일의 2번째 줄을 읽을 수 없어 저장하지 않았습니다: 괄호 [ ] 또는 "
                                              "{ }의 짝이 맞지 않습니다. 메모장 등으로 그 줄을 고쳐 저장한 뒤 다시 시도하세요.");

} // namespace

// Most tests here share one pattern: write config.yaml, make a change through the hub functions,
// then compare the refusal text and the file's bytes. Each test runs in its own temporary home
// built by init(), so no stored setting carries over from one row to the next.
class TestHubPreferences : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_folder; // an existing, writable storage folder

    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }
    // Read from disk at each call, so a comparison sees what the writer really left behind and not
    // a copy held by the test.
    QByteArray config() const { return test::readFile(configPath()); }
    // @FOLDER@, @HOME@ (the temporary root) and @HOMEDIR@ (HOME) stand for the test's folders.
    QByteArray fill(QByteArray text) const
    {
        // The three marks can't match inside each other because the closing @ is part of each one,
        // so the order of replacement is free. Paths go in unescaped: an expected line such as
        // `specimen_dir: "@FOLDER@"` matches only while the temporary path is plain ASCII, since
        // the writer escapes other characters.
        return text.replace("@FOLDER@", m_folder.toUtf8())
            .replace("@HOMEDIR@", m_home->home().toUtf8())
            .replace("@HOME@", m_home->root().toUtf8());
    }
    // The marks are filled in before parsing, so folder paths arrive as ordinary JSON text.
    // Malformed JSON throws from here.
    Json changesOf(const QByteArray& text) const { return json::parse(fill(text)); }
    // The typed changes a window hands over: a row's names are those of the
    // key table, its values switches or texts.
    settings::Changes typedChangesOf(const QByteArray& text) const
    {
        settings::Changes changes;
        const Json row = changesOf(text);
        for (const auto& [name, value] : row.items()) {
            const std::optional<settings::Key> key = settings::key_named(name);
            // This ends the test program instead of throwing. The conversion runs inside
            // refusal(), which would catch an exception and report it as if the settings writer
            // had refused the change.
            if (!key)
                qFatal("no such key in the table: %s", name.c_str());
            // Whatever is not a boolean is read as text, so a number in a row would throw a JSON
            // type error. Rows for save_settings must therefore hold only switches and texts.
            if (value.is_boolean())
                changes.push_back({*key, value.get<bool>()});
            else
                changes.push_back({*key, toQ(value.get<std::string>())});
        }
        return changes;
    }
    // Runs the two steps in order, first turning the JSON request into typed changes and then
    // committing them, so a refusal from either step reaches the caller. QtTest runs only slots
    // without arguments, so this overload is not taken for a test although a slot below has the
    // same name.
    void saveStorage(const Json& request) const
    {
        hub::save_storage(configPath(), hub::storage_changes_from_json(request));
    }

    // The refusal's message, or empty when the call succeeded.
    template <typename Call>
    static QString refusal(Call call)
    {
        try {
            call();
            return QString();
        } catch (const std::exception& e) {
            // The Korean messages travel as UTF-8 bytes in what(). Empty text is the mark of
            // success, so a refusal has to carry a message to be noticed.
            return QString::fromUtf8(e.what());
        }
    }

private Q_SLOTS:
    // The temporary home has to come first, because every other path is derived from it. Nothing
    // writes config.yaml here; each test supplies its own.
    void init()
    {
        m_home = std::make_unique<test::TempHome>();
        m_folder = m_home->path(QStringLiteral("records"));
        QDir().mkpath(m_folder);
        QDir().mkpath(m_home->baseDir());
        // Needed by the row that saves `~/records`: the mark expands to HOME, and a folder that
        // does not exist there would be refused.
        QDir().mkpath(m_home->home() + QStringLiteral("/records"));
        // An existing path that is not a folder, for the row that must be refused although the
        // path can be found.
        test::writeFile(m_home->path(QStringLiteral("afile.txt")), "not a folder");
    }
    void cleanup() { m_home.reset(); }

    // An empty `error` means the save must succeed and `after` is then the complete expected file.
    // For a refused row the test compares against `before` instead, so `after` is left empty.
    void saveSettings_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("changes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("after"); // the whole file after a successful save

        // Modifiers are stored in the order ctrl, alt, shift and in lower case, so
        // "Shift+Ctrl+ALT+C" becomes "ctrl+alt+shift+c". The CRLF line ends come out as LF, while
        // both comments, the indented one too, keep their text and place.
        QTest::newRow("hotkey in any order and case") << QByteArray("# 단축키\r\nhotkey: ctrl+q\r\n  # 안쪽 주석\r\n")
                                                    << QByteArray(R"({"hotkey": "Shift+Ctrl+ALT+C"})") << ""
                                                    << QByteArray("# 단축키\nhotkey: \"ctrl+alt+shift+c\"\n  # 안쪽 주석\n");
        // Both `save_history` lines change, so no duplicate is left with the old value. The last
        // line has no line end, so one has to be added before the missing `specimen_dir` is
        // appended; otherwise the two settings would run together on one line.
        QTest::newRow("every top-level line of a key")
            << QByteArray("save_history: false\nx: 1\nsave_history: false")
            << QByteArray(R"({"save_history": true, "specimen_dir": "@FOLDER@"})") << ""
            << QByteArray("save_history: true\nx: 1\nsave_history: true\nspecimen_dir: \"@FOLDER@\"\n");
        // The indented line belongs to `block`, so it is left alone and a top-level line is
        // appended, although both hold the same value. The blank lines at the end of the file are
        // dropped before appending.
        QTest::newRow("an indented key is not the setting")
            << QByteArray("block:\n  show_notification: false\n\n\n") << QByteArray(R"({"show_notification": false})")
            << "" << QByteArray("block:\n  show_notification: false\nshow_notification: false\n");
        // The spaces around the path are trimmed before `~` is replaced by HOME. With an empty
        // file the appended setting comes after one line end, hence the leading "\n" in the
        // expected text.
        QTest::newRow("home mark expanded") << QByteArray("") << QByteArray(R"({"specimen_dir": " ~/records "})") << ""
                                            << QByteArray("\nspecimen_dir: \"@HOMEDIR@/records\"\n");

        const QByteArray none;
        // This key is in the key table, or typedChangesOf() would end the program; it is refused
        // because the windows may not edit it.
        QTest::newRow("key the windows do not write") << QByteArray(kHeader) << QByteArray(R"({"api.model": "x"})")
                                                      << "지원하지 않는 설정입니다." << none;
        // The text "true" is not converted to a switch. The hotkey row below shows the reverse
        // case, where a switch given for a hotkey gets the hotkey's own hint instead of the
        // general message.
        QTest::newRow("switch as text") << QByteArray(kHeader) << QByteArray(R"({"show_notification": "true"})")
                                        << "설정 값이 올바르지 않습니다." << none;
        QTest::newRow("hotkey as switch") << QByteArray(kHeader) << QByteArray(R"({"hotkey": true})")
                                          << "Ctrl/Alt/Shift/Win과 문자 또는 F키를 조합하세요." << none;
        QTest::newRow("hotkey without a key") << QByteArray(kHeader) << QByteArray(R"({"hotkey": "ctrl+alt+shift"})")
                                              << "예: Ctrl + Alt + Shift + V" << none;
        // The two combinations differ only in letter case and still count as equal. The message
        // names both features in brackets, the changed one first.
        QTest::newRow("clash with the stored dictation hotkey")
            << QByteArray("speech_hotkey: \"ctrl+alt+shift+q\"\n") << QByteArray(R"({"hotkey": "Ctrl+Alt+Shift+Q"})")
            << "다른 기능과 같은 단축키는 사용할 수 없습니다. (캡처 · 음성 받아쓰기)" << none;
        // The file stores no dictation hotkey, so the clash can only come from its default. Unset
        // hotkeys take part in the comparison as well, as the next row shows for the document
        // hotkey.
        QTest::newRow("clash with the dictation default") << QByteArray(kHeader)
                                                          << QByteArray(R"({"history_hotkey": "ctrl+alt+shift+v"})")
                                                          << "다른 기능과 같은 단축키는 사용할 수 없습니다. (작업 기록 열기 · 음성 받아쓰기)" << none;
        QTest::newRow("clash with another default") << QByteArray(kHeader)
                                                    << QByteArray(R"({"multi_toggle": "ctrl+alt+shift+d"})")
                                                    << "다른 기능과 같은 단축키는 사용할 수 없습니다. (다중 캡처 · 문서 작성)" << none;
        // The aliases sit in a nested block under names of their own, yet they are checked against
        // the new hotkey, again without regard to case. They get a separate message.
        QTest::newRow("clash with a Stream Deck alias")
            << QByteArray("streamdeck_hotkeys:\n  capture: ctrl+f13\n  multi: f14\n")
            << QByteArray(R"({"hotkey": "Ctrl+F13"})") << "Stream Deck 단축키와 겹칩니다. 다른 조합을 선택하세요."
            << none;
        // Only spaces count as no choice at all, which has its own message; a path that was given
        // but can't be used gets the other one.
        QTest::newRow("blank folder") << QByteArray(kHeader) << QByteArray(R"({"specimen_dir": "  "})")
                                      << "저장 폴더를 선택하세요." << none;
        QTest::newRow("missing folder") << QByteArray(kHeader) << QByteArray(R"({"specimen_dir": "@HOME@/nowhere"})")
                                        << "사용 가능한 저장 폴더를 선택하세요." << none;
        // Refused for being relative: folders called `records` do exist in the temporary root and
        // in HOME, but a bare name does not lead to either of them.
        QTest::newRow("relative folder") << QByteArray(kHeader) << QByteArray(R"({"specimen_dir": "records"})")
                                         << "사용 가능한 저장 폴더를 선택하세요." << none;
        QTest::newRow("a file, not a folder") << QByteArray(kHeader)
                                              << QByteArray(R"({"specimen_dir": "@HOME@/afile.txt"})")
                                              << "사용 가능한 저장 폴더를 선택하세요." << none;
        QTest::newRow("storage on without a folder") << QByteArray(kHeader) << QByteArray(R"({"save_specimen": true})")
                                                     << "저장을 켜기 전에 저장 폴더를 선택하세요." << none;
        // The request names no folder, so the check falls on the one already stored in the file.
        // That path is no longer on disk, and the switch is refused just as a newly chosen missing
        // folder would be.
        QTest::newRow("content storage on, folder gone")
            << QByteArray("specimen_dir: \"@HOME@/gone\"\n") << QByteArray(R"({"content_storage_enabled": true})")
            << "사용 가능한 저장 폴더를 선택하세요." << none;
        // A file broken by hand: which line to mend, in Korean, and nothing written.
        QTest::newRow("hotkey into a broken file")
            << QByteArray("show_notification: true\nhotkey: [x\n") << QByteArray(R"({"hotkey": "ctrl+alt+shift+k"})")
            << kBrokenOnLine2 << none;
        QTest::newRow("switch into a broken file")
            << QByteArray("show_notification: true\nhotkey: [x\n") << QByteArray(R"({"show_notification": false})")
            << kBrokenOnLine2 << none;
    }

    // One comparison of the message covers both outcomes, since refusal() returns empty text on
    // success. The file check then compares all bytes, so a stray change to an unrelated line
    // fails the row.
    void saveSettings()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, changes);
        QFETCH(QString, error);
        QFETCH(QByteArray, after);
        test::writeFile(configPath(), fill(before));
        const QString refused = refusal([&] { hub::save_settings(configPath(), typedChangesOf(changes)); });
        QCOMPARE(refused, error);
        QCOMPARE(config(), error.isEmpty() ? fill(after) : fill(before));
        // The chosen folder must hold nothing afterwards, hidden files included, whether the save
        // went through or not. save_settings() takes the folder as given, so a `specimens` folder
        // inside it would be wrong here too.
        QVERIFY(QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }

    // The keys the windows write are those the key table marks; every other key is refused.
    void writableKeysComeFromTheKeyTable()
    {
        QStringList writable;
        for (const settings::KeyInfo& info : settings::key_table()) {
            // Each key without an edit kind is tried with the same value `true`, whatever type it
            // holds. The expected message concerns the key, so that check has to come before the
            // check of the value.
            if (info.edit != settings::Edit::None) {
                writable << QString::fromLatin1(info.name);
                continue;
            }
            // Written anew for every key, so one key's result can't affect the comparison for the
            // next.
            test::writeFile(configPath(), kHeader);
            QCOMPARE(refusal([&] { hub::save_settings(configPath(), {{info.key, true}}); }),
                     QStringLiteral("지원하지 않는 설정입니다."));
            QCOMPARE(config(), QByteArray(kHeader));
        }
        // The list is compared in the table's own order. Marking another key as editable, or
        // moving one of these thirteen, means changing this list as well.
        QCOMPARE(writable, (QStringList{"hotkey", "multi_toggle", "document_hotkey", "history_hotkey", "speech_hotkey",
                                        "show_notification", "remote_clipboard_sync", "specimen_dir", "save_specimen",
                                        "save_history", "content_storage_enabled", "document_patient_record_save",
                                        "history_quick_copy"}));
    }

    // Korean letters and a character above U+FFFF in the folder name: ASCII
    // escapes on disk, the same text through the YAML reader.
    void foldersRoundTripThroughTheReader_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("korean") << QStringLiteral("검사 기록") << QByteArray("\\uAC80\\uC0AC \\uAE30\\uB85D");
        QTest::newRow("emoji") << QStringLiteral("기록 🧪") << QByteArray("\\uAE30\\uB85D \\U0001F9EA");
    }

    void foldersRoundTripThroughTheReader()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, escaped);
        const QString parent = m_home->path(name);
        // The parent must exist before the request, because a missing one is refused; the
        // `specimens` folder below it is made by the save itself.
        QVERIFY(QDir().mkpath(parent));
        test::writeFile(configPath(), kHeader);
        saveStorage(Json{{"storage_parent", toStd(parent)}, {"save_specimen", true}});
        const QByteArray text = config();
        QVERIFY2(text.contains(escaped), text.constData());
        // Only the setting's own line is cut out for the ASCII check. The header comment keeps its
        // Korean letters as raw UTF-8 and would fail it.
        const QByteArray line = text.mid(text.indexOf("specimen_dir:")).split('\n').first();
        // The cast matters where char is signed: a UTF-8 byte such as 0xEA would be negative
        // there, count as less than 0x80 and slip through.
        for (const char c : line)
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
        const Json read = yaml::load(text);
        QCOMPARE(toQ(read["specimen_dir"].get<std::string>()), parent + QStringLiteral("/specimens"));
        QVERIFY(QFileInfo(parent + QStringLiteral("/specimens")).isDir());
        // Saved again under the same name, the line stays as it is.
        hub::save_settings(configPath(), {{settings::Key::SpecimenDir, parent + QStringLiteral("/specimens/")}});
        // The trailing slash is a different spelling of the same folder, so the stored line is
        // kept down to its escapes.
        QCOMPARE(config(), text);
    }

    // A link is stored as the folder it leads to, never as the link.
    void linkedFolderIsStoredResolved()
    {
        const QString link = m_home->path(QStringLiteral("link"));
        QVERIFY(QFile::link(m_folder, link));
        test::writeFile(configPath(), kHeader);
        hub::save_settings(configPath(), {{settings::Key::SpecimenDir, link}});
        // The expected path is the canonical form of the folder, so the test also holds when the
        // temporary root itself lies behind a link.
        QCOMPARE(config(), QByteArray(kHeader) + "specimen_dir: \"" + QFileInfo(m_folder).canonicalFilePath().toUtf8() + "\"\n");
        // The current folder named through the link keeps its stored text.
        const QByteArray before = config();
        hub::save_settings(configPath(), {{settings::Key::SpecimenDir, link}});
        QCOMPARE(config(), before);
    }

    // Unlike the table for save_settings(), a successful row lists only lines that must be
    // present, in no order. Refused rows leave `lines` empty, as the test returns before reading
    // it.
    void saveStorage_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("changes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("lines"); // lines the file holds afterwards

        // The folder name is matched without regard to case and keeps its spelling, so no second
        // folder is added below it. Choosing a folder also turns on history and content storage,
        // neither of which the request mentions.
        QTest::newRow("parent named SPECIMENS is the folder")
            << QByteArray(kHeader) << QByteArray(R"({"storage_parent": "@HOME@/SPECIMENS"})") << ""
            << QStringList{"specimen_dir: \"@HOME@/SPECIMENS\"", "save_history: true", "content_storage_enabled: true"};
        QTest::newRow("other parent gets a specimens folder")
            << QByteArray(kHeader) << QByteArray(R"({"storage_parent": "@FOLDER@"})") << ""
            << QStringList{"specimen_dir: \"@FOLDER@/specimens\"", "save_history: true"};
        // Asking to switch history off has no effect while a storage folder is in use.
        // `document_save` is the request's name for `document_patient_record_save` in the file,
        // and turning it on brings content storage with it.
        QTest::newRow("history stays on") << QByteArray("specimen_dir: \"@FOLDER@\"\nsave_history: true\n")
                                          << QByteArray(R"({"save_history": false, "document_save": true})") << ""
                                          << QStringList{"save_history: true", "document_patient_record_save: true",
                                                         "content_storage_enabled: true"};
        // An explicit "off" in the request wins over the automatic "on" seen in the rows above.
        // History is still added as true.
        QTest::newRow("content storage switched off stays off")
            << QByteArray("specimen_dir: \"@FOLDER@\"\ncontent_storage_enabled: true\n")
            << QByteArray(R"({"content_storage_enabled": false})") << ""
            << QStringList{"content_storage_enabled: false", "save_history: true"};
        // A folder written as a list reads (as no usable folder); choosing one replaces the list whole.
        QTest::newRow("folder chosen over a block list")
            << QByteArray("show_notification: true\nspecimen_dir:\n  - \"@HOME@/old\"\n\n  - \"@HOME@/older\"\n"
                          "save_history: true\n")
            << QByteArray(R"({"storage_parent": "@FOLDER@"})") << ""
            << QStringList{"specimen_dir: \"@FOLDER@/specimens\"", "show_notification: true", "save_history: true"};
        // YAML allows list items at the same column as their key, so the `- ` line belongs to
        // `specimen_dir` and has to go with it. Left behind, it would break the file; the hotkey
        // line after it must survive.
        QTest::newRow("folder chosen over a list at the key's column")
            << QByteArray("specimen_dir: # old\n- \"@HOME@/old\"\nhotkey: \"ctrl+alt+shift+c\"\n")
            << QByteArray(R"({"storage_parent": "@FOLDER@"})") << ""
            << QStringList{"specimen_dir: \"@FOLDER@/specimens\"", "hotkey: \"ctrl+alt+shift+c\""};
        // No folder is stored and none is asked for, because this change leaves storage off.
        QTest::newRow("a plain switch touches nothing else")
            << QByteArray("show_notification: true\n") << QByteArray(R"({"show_notification": false})") << ""
            << QStringList{"show_notification: false"};

        const QStringList none;
        // An empty mapping, a list and an unknown key all end in the same message: a request has
        // to be a mapping with at least one known storage key.
        QTest::newRow("empty") << QByteArray(kHeader) << QByteArray("{}") << "지원하지 않는 저장 설정입니다." << none;
        QTest::newRow("not a mapping") << QByteArray(kHeader) << QByteArray(R"(["save_history"])")
                                       << "지원하지 않는 저장 설정입니다." << none;
        QTest::newRow("switch as number") << QByteArray(kHeader) << QByteArray(R"({"history_quick_copy": 1})")
                                          << "설정 값이 올바르지 않습니다." << none;
        // The hotkey can be written through save_settings() but not through this path, which
        // accepts a narrower set of keys.
        QTest::newRow("hotkey is no storage key") << QByteArray(kHeader) << QByteArray(R"({"hotkey": "ctrl+alt+q"})")
                                                  << "지원하지 않는 저장 설정입니다." << none;
        QTest::newRow("switch as text") << QByteArray(kHeader) << QByteArray(R"({"document_save": "yes"})")
                                        << "설정 값이 올바르지 않습니다." << none;
        QTest::newRow("blank parent") << QByteArray(kHeader) << QByteArray(R"({"storage_parent": ""})")
                                      << "기본 데이터 폴더를 선택하세요." << none;
        QTest::newRow("missing parent") << QByteArray(kHeader) << QByteArray(R"({"storage_parent": "@HOME@/nowhere"})")
                                        << "사용 가능한 기본 데이터 폴더를 선택하세요." << none;
        QTest::newRow("switch on without a folder") << QByteArray(kHeader) << QByteArray(R"({"save_specimen": true})")
                                                    << "사용 가능한 저장 폴더를 선택하세요." << none;
        // The rule applies to the result and not to the change: the file already has content
        // storage on without any target, so even an unrelated switch is refused.
        QTest::newRow("no storage target")
            << QByteArray("specimen_dir: \"@FOLDER@\"\ncontent_storage_enabled: true\n")
            << QByteArray(R"({"show_notification": true})") << "저장 대상을 하나 이상 선택하세요." << none;
        QTest::newRow("folder choice into a broken file")
            << QByteArray("show_notification: true\nhotkey: [x\n") << QByteArray(R"({"storage_parent": "@FOLDER@"})")
            << kBrokenOnLine2 << none;
        QTest::newRow("switches into a broken file")
            << QByteArray("specimen_dir: \"@FOLDER@\"\nhotkey: [x\n")
            << QByteArray(R"({"save_specimen": true, "document_save": false})") << kBrokenOnLine2 << none;
        // The file sets only the capture hotkey, so it collides with the default of multi-capture.
        // The request touches no hotkey, yet the whole resulting configuration is checked before
        // anything is written.
        QTest::newRow("hotkey clash in the file blocks the commit")
            << QByteArray("specimen_dir: \"@FOLDER@\"\nhotkey: ctrl+alt+shift+x\n")
            << QByteArray(R"({"save_specimen": true})") << "다른 기능과 같은 단축키는 사용할 수 없습니다. (캡처 · 다중 캡처)" << none;
    }

    void saveStorage()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, changes);
        QFETCH(QString, error);
        QFETCH(QStringList, lines);
        // Made for every row because the first one needs an existing folder of that name. It lies
        // beside `records`, so it does not disturb the checks for a new `specimens` folder inside
        // it.
        QDir().mkpath(m_home->path(QStringLiteral("SPECIMENS")));
        test::writeFile(configPath(), fill(before));
        const QString refused = refusal([&] { saveStorage(changesOf(changes)); });
        QCOMPARE(refused, error);
        if (!error.isEmpty()) {
            QCOMPARE(config(), fill(before));
            // A refused request must not leave a newly made folder behind, whichever check stopped
            // it.
            QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral("/specimens")));
            return;
        }
        // Whole lines are compared after splitting at LF, so a carriage return left at the end of
        // a line would make it count as missing.
        const QList<QByteArray> written = config().split('\n');
        for (const QString& line : lines)
            QVERIFY2(written.contains(fill(line.toUtf8())), config().constData());
        // The two names occur only in the list rows. Finding either one means that an item of the
        // replaced list was left in the file.
        QVERIFY2(!config().contains("/old\"") && !config().contains("/older\""), config().constData());
        // Tests the raw row text, in which the mark is still unfilled. It picks the rows that
        // choose `records` as the parent, the ones in which the save has to create `specimens`.
        if (changes.contains("@FOLDER@\"}")) {
            QFileInfo created(m_folder + QStringLiteral("/specimens"));
            QVERIFY(created.isDir());
            // Neither the group nor other users may read the folder that the save created.
            QCOMPARE(created.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        }
    }

    // The write itself fails after the specimens folder was made: the file
    // keeps its exact bytes and the new folder is gone again.
    void failedWriteRestoresEverything_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("file-size limit") << "limit";
        QTest::newRow("storage folder on a full disk") << "full";
        QTest::newRow("read-only storage folder") << "readonly";
    }

    void failedWriteRestoresEverything()
    {
        QFETCH(QString, how);
        // The CRLF ends are deliberate: a successful save turns them into LF, so a file that was
        // rewritten and then put back with normal line ends would differ from these bytes.
        const QByteArray before = QByteArray(kHeader) + "save_history: false\r\nhotkey: \"ctrl+alt+shift+c\"\r\n";
        test::writeFile(configPath(), before);
        // Taken with hidden entries before the attempt, so a temporary file left beside
        // config.yaml shows up in the final comparison.
        const QStringList listing = QDir(m_home->baseDir()).entryList(QDir::AllEntries | QDir::Hidden);
        QString parent = m_folder;
        std::unique_ptr<test::FullDisk> disk;
        if (how == QLatin1String("full")) {
            disk = std::make_unique<test::FullDisk>();
            if (!disk->ok())
                QSKIP(qPrintable(disk->reason()));
            // The disk has to be filled before the request, so that the failure comes from lack of
            // space and not from a missing folder.
            QVERIFY(disk->fill());
            parent = disk->path();
        } else if (how == QLatin1String("readonly")) {
            if (::geteuid() == 0)
                QSKIP("root writes into read-only folders; the full-disk row covers this as root");
            // The folder can still be listed and entered but takes no new entries, so it passes as
            // an existing folder and fails only when something is created in it.
            QVERIFY(QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::ExeOwner));
        }
        QString refused;
        {
            // The limit lives only inside this block, so the checks below and later tests write
            // without it. It equals the size of the old file, and the new text with its added
            // settings is longer, so the write is cut off partway.
            std::optional<test::FileSizeLimit> limit;
            if (how == QLatin1String("limit"))
                limit.emplace(before.size());
            refused = refusal([&] {
                saveStorage(Json{{"storage_parent", toStd(parent)}, {"save_specimen", true}});
            });
        }
        // Put back before the first comparison, because a failing one returns from the function at
        // once and would leave a folder that can't be emptied.
        QFile::setPermissions(m_folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(!refused.isEmpty());
        // With the size limit the chosen folder itself is usable, so only some refusal is required
        // there. The other two rows fail on the folder and must say so.
        if (how != QLatin1String("limit"))
            QCOMPARE(refused, QStringLiteral("이 폴더에 저장할 수 없습니다. 다른 폴더를 선택하세요."));
        QCOMPARE(config(), before);
        QVERIFY(!QFileInfo::exists(parent + QStringLiteral("/specimens")));
        QCOMPARE(QDir(m_home->baseDir()).entryList(QDir::AllEntries | QDir::Hidden), listing);
    }

    // Another program saves config.yaml while storage changes are refused:
    // a refused change writes nothing, so every one of those saves stays.
    void refusedChangeKeepsAnotherWritersSave()
    {
        // Each version is refused alike (content storage on, no target) and
        // long enough that a change takes a while to check.
        const QByteArray padding = QByteArray("# ").append(QByteArray(70, 'x')).append('\n').repeated(3000);
        // The number makes each version differ, so an older text written over a newer one is
        // noticed. The padding adds 3000 lines of 73 bytes, about 219 kB.
        const auto version = [&](int n) -> QByteArray {
            return fill("specimen_dir: \"@FOLDER@\"\ncontent_storage_enabled: true\n# version ") + QByteArray::number(n)
                   + "\n" + padding;
        };
        test::writeFile(configPath(), version(0));
        // Tried once without the second thread, so that a different message later on can only come
        // from the two working at the same time.
        QVERIFY(refusal([&] { saveStorage(Json{{"show_notification", true}}); }).startsWith("저장 대상을"));

        std::atomic<int> refused{0};
        std::atomic<bool> stop{false};
        std::atomic<int> lost{0};
        std::atomic<int> saved{0};
        // This thread plays the other program and replaces the file, while the test's thread keeps
        // sending changes that must be refused. They share only the atomic counters; the QtTest
        // checks wait until both are done.
        std::thread editor([&] {
            // Off the test's thread: waits on the counter, not on an event loop.
            const auto calls = [&](int after) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (refused.load() < after) {
                    if (std::chrono::steady_clock::now() > deadline)
                        return false;
                    std::this_thread::yield();
                }
                return true;
            };
            for (int n = 1; n <= 40 && !stop; ++n) {
                // As an editor saves: a new file put in place in one step.
                const QString temporary = configPath() + QStringLiteral(".editor");
                QFile file(temporary);
                if (!file.open(QIODevice::WriteOnly) || file.write(version(n)) != version(n).size())
                    break;
                // Closed before the rename, so that buffered bytes are in the file by the time it
                // takes its place.
                file.close();
                // rename() within one directory replaces the target in a single step, so a reader
                // gets the old file or the new one but never a partial text.
                if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(configPath()).constData()) != 0)
                    break;
                // A change under way as the save landed has ended after two more.
                if (!calls(refused.load() + 2))
                    break;
                if (test::readFile(configPath()) != version(n))
                    ++lost;
                ++saved;
            }
            // Reached after an early break as well. Without it the loop on the test's thread would
            // never end.
            stop = true;
        });
        QString unexpected;
        while (!stop) {
            const QString why = refusal([&] { saveStorage(Json{{"show_notification", true}}); });
            if (!why.startsWith(QStringLiteral("저장 대상을")) && unexpected.isEmpty())
                unexpected = why;
            // Counted after the call has returned. That is what lets the editor conclude, from two
            // further counts, that a change begun before its save is over.
            ++refused;
        }
        // Joined before any check, because a failing check returns from the function, and
        // destroying a thread that is still joinable ends the program.
        editor.join();
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected));
        // Forty saves show that the editor never broke off early; a count of zero losses would
        // mean little without this.
        QCOMPARE(saved.load(), 40);
        QCOMPARE(lost.load(), 0);
    }

    void storagePaths_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("display");
        QTest::newRow("plain parent") << "/data/기록" << "/data/기록/specimens" << "/data/기록";
        QTest::newRow("already specimens") << "/data/Specimens" << "/data/Specimens" << "/data";
        QTest::newRow("trailing slash") << "/data/x/" << "/data/x/specimens" << "/data/x/";
        // A trailing slash does not hide the folder name: the selection keeps the text as typed,
        // and the parent shown is `/data`. For the plain `/data/x/` above, joining adds no second
        // slash.
        QTest::newRow("specimens with slash") << "/data/SPECIMENS/" << "/data/SPECIMENS/" << "/data";
    }

    // The test creates none of these folders, so both functions have to get their results from the
    // text of the path.
    void storagePaths()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, selection);
        QFETCH(QString, display);
        QCOMPARE(hub::storage_folder_selection(chosen), selection);
        QCOMPARE(hub::storage_display_parent(chosen), display);
    }

    void sameStoragePath()
    {
        const QString link = m_home->path(QStringLiteral("alias"));
        QVERIFY(QFile::link(m_folder, link));
        QVERIFY(hub::same_storage_path(m_folder, m_folder + QStringLiteral("/./")));
        QVERIFY(hub::same_storage_path(m_folder, link));
        // An empty path is never the same as a real folder, so "nothing chosen" can't pass for
        // "unchanged".
        QVERIFY(!hub::same_storage_path(m_folder, QString()));
        QVERIFY(!hub::same_storage_path(m_folder, m_home->path(QStringLiteral("missing"))));
        QVERIFY(!hub::same_storage_path(m_folder, m_home->baseDir()));
    }

    // No dictation window: the stored preferences are read and written directly.
    void voiceWithoutADictationWindow()
    {
        // No server is running in this test. `running` is therefore false while `ok` stays true:
        // having no window is a normal state and not an error.
        const Json state = hub::speech_state();
        QCOMPARE(state["running"], Json(false));
        QCOMPARE(state["ok"], Json(true));
        QCOMPARE(state["preferences"]["hotkey"], Json(dictation::DEFAULT_HOTKEY));
        const dictation::SpeechPreferences saved =
            hub::save_voice(dictation::changes_from_json(Json{{"hotkey", "ctrl+alt+shift+m"}}));
        QCOMPARE(saved.hotkey, QStringLiteral("ctrl+alt+shift+m"));
        // Checks the file as well as the returned value, since the return alone would not show
        // that anything was stored.
        QVERIFY(test::readFile(dictation::preferences_path()).contains("ctrl+alt+shift+m"));
    }

    // A dictation window serving its endpoint answers; its refusal reaches the caller unchanged.
    void voiceThroughARunningWindow()
    {
        QStringList seen;
        // Guards `seen`, which the server's handler fills while the test's thread reads it at the
        // end.
        std::mutex lock;
        hub_ipc::PipeServer window(
            [&](const Json& request) -> Json {
                std::lock_guard guard(lock);
                seen << toQ(request["command"].get<std::string>());
                // Only `state` succeeds. Any other command gets the refusal whose text has to
                // arrive word for word.
                if (request["command"] == "state")
                    return Json{{"ok", true}, {"running", true}, {"locked", true}, {"preferences", {{"hotkey", "f9"}}}};
                return Json{{"ok", false}, {"error", "녹음 중에는 단축키만 바꿀 수 있습니다."}};
            },
            QString::fromLatin1(hub::SPEECH_ENDPOINT));
        window.start();
        QCOMPARE(hub::speech_state()["locked"], Json(true));
        QCOMPARE(refusal([] { hub::save_voice(dictation::changes_from_json(Json{{"language", "en"}})); }),
                 QStringLiteral("녹음 중에는 단축키만 바꿀 수 있습니다."));
        // After the window's refusal nothing may be written directly, or its rule would be
        // bypassed through the file.
        QVERIFY(!QFileInfo::exists(dictation::preferences_path()));
        std::lock_guard guard(lock);
        // The first `state` comes from speech_state(). save_voice() then asks for the state itself
        // to learn whether a window is there, and only after that sends `save`.
        QCOMPARE(seen, (QStringList{"state", "state", "save"}));
    }
};

// Runs with a core application only, so the test needs no display. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestHubPreferences)
#include "test_hub_preferences.moc"
