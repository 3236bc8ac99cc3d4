// The model catalogue, the menu list, and reading and writing api → model.

#include "temp_home.h"
#include "base/errors.h"
#include "utils/model_choice.h"
#include "utils/settings.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace qo;
using qo::test::readFile;
using qo::test::writeFile;

// Tests that need a config.yaml write it inside the TempHome that init() makes and cleanup()
// drops. Qt Test calls the pair around each data row too, so a file written for one row never
// reaches the next. A slot ending in _data fills the table that its namesake fetches row by row.
class TestModelCatalog : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    // Built from m_home on each call, so it may be used only between init() and cleanup().
    QString configPath() const { return m_home->baseDir() + QStringLiteral("/config.yaml"); }

private Q_SLOTS:
    void init() { m_home = std::make_unique<test::TempHome>(); }
    void cleanup() { m_home.reset(); }

    void catalogue()
    {
        QStringList ids;
        for (const auto& profile : models::model_profiles())
            ids << profile.id;
        // The order is pinned as well as the set. The menu below holds the same seven ids in
        // another order: hospital/gemini-2.5-flash-seoul is fourth here and last there.
        QCOMPARE(ids, (QStringList {"gemini-3.8-flash", "gemini-3.7-flash", "deepseek/deepseek-v4.1-flash",
                                    "hospital/gemini-2.5-flash-seoul", "hospital/qwen3.8-27b",
                                    "bizrouter/deepseek-v4.1-flash", "bizrouter/qwen-3.8-27b"}));
        QStringList menu;
        for (const auto& model : models::user_models()) {
            menu << model.id;
            QVERIFY(model.enabled);
            QVERIFY(models::find_profile(model.id));
        }
        QCOMPARE(menu, (QStringList {"gemini-3.8-flash", "gemini-3.7-flash", "deepseek/deepseek-v4.1-flash",
                                     "bizrouter/deepseek-v4.1-flash", "hospital/qwen3.8-27b", "bizrouter/qwen-3.8-27b",
                                     "hospital/gemini-2.5-flash-seoul"}));
        // The count is checked first because at(0) below needs a non-empty list.
        QCOMPARE(models::hospital_models().size(), 2);
        QVERIFY(models::hospital_models().at(0).detail.startsWith(QStringLiteral("서울 리전에서 추론합니다. ")));
        // The details are compared with each other, not with a fixed text, so their wording may
        // change as long as both change together.
        QCOMPARE(models::find_profile(models::BIZ_QWEN_MODEL)->detail, models::find_profile(models::BIZ_DEEPSEEK_MODEL)->detail);
    }

    void labels_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("display");
        QTest::addColumn<bool>("hospital");
        QTest::newRow("qwen") << "hospital/qwen3.8-27b" << "Qwen 3.8 27B (OpenRouter · 외부 서비스)" << "Qwen 3.8" << true;
        QTest::newRow("default") << "gemini-3.7-flash" << "Gemini 3.7 Flash (Google Gemini · 기본)" << "Gemini 3.7 Flash" << false;
        QTest::newRow("seoul") << "hospital/gemini-2.5-flash-seoul" << "Gemini 2.5 Flash (Google Cloud · 서울)"
                               << "Gemini 2.5 Flash (서울 리전)" << true;
        QTest::newRow("biz") << "bizrouter/qwen-3.8-27b" << "Qwen 3.8 27B (BizRouter · 국내 리전)"
                             << "Qwen 3.8 27B (국내 리전)" << false;
        QTest::newRow("legacy") << "gemini-3.5-flash-lite" << "gemini-3.5-flash-lite" << "gemini-3.5-flash-lite" << false;
        // No profile has this id, yet it counts as a hospital model, so the answer does not depend
        // on a catalogue entry.
        QTest::newRow("unknown") << "hospital/other" << "hospital/other" << "hospital/other" << true;
        // The two functions part on an empty id: model_label() gives the id gemini-3.7-flash,
        // while display_model() returns the empty text unchanged.
        QTest::newRow("empty") << "" << "gemini-3.7-flash" << "" << false;
    }
    void labels()
    {
        QFETCH(QString, model);
        QFETCH(QString, label);
        QFETCH(QString, display);
        QFETCH(bool, hospital);
        QCOMPARE(models::model_label(model), label);
        QCOMPARE(models::display_model(model), display);
        QCOMPARE(models::is_hospital_model(model), hospital);
    }

    void readModel_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const QString fallback = QStringLiteral("fallback");
        // A null QByteArray means that no file is written. The next row's QByteArray("") is empty
        // but not null, so there the file exists without content.
        QTest::newRow("missing file") << QByteArray() << fallback;
        QTest::newRow("empty file") << QByteArray("") << fallback;
        QTest::newRow("no api") << QByteArray("hotkey: f1\n") << fallback;
        QTest::newRow("api empty") << QByteArray("api: {}\n") << fallback;
        QTest::newRow("api not a mapping") << QByteArray("api: gemini\n") << fallback;
        QTest::newRow("model empty") << QByteArray("api:\n  model: ''\n") << fallback;
        QTest::newRow("model null") << QByteArray("api:\n  model:\n") << fallback;
        // The quote is never closed, so parsing fails, and read_model() must answer with the
        // fallback instead of throwing.
        QTest::newRow("invalid yaml") << QByteArray("api:\n  model: \"x\n") << fallback;
        QTest::newRow("top level list") << QByteArray("- api\n") << fallback;
        QTest::newRow("not utf-8") << QByteArray("api:\n  model: \xff\xfe\n") << fallback;
        QTest::newRow("block") << QByteArray("api:\n  model: hospital/qwen3.8-27b\n") << "hospital/qwen3.8-27b";
        QTest::newRow("brace") << QByteArray("api: {model: deepseek/deepseek-v4.1-flash}\n") << "deepseek/deepseek-v4.1-flash";
        // When the key is given twice the last one counts. save_model() depends on this when it
        // appends an api block after a brace form.
        QTest::newRow("later api wins") << QByteArray("api: {model: a}\napi:\n  model: b\n") << "b";
        // The literal is split after the byte order mark because a hex escape swallows every hex
        // digit that follows, and the a of api is one.
        QTest::newRow("bom crlf") << QByteArray("\xEF\xBB\xBF" "api:\r\n  model: gemini-3.8-flash\r\n") << "gemini-3.8-flash";
        QTest::newRow("number") << QByteArray("api:\n  model: 5\n") << "5";
        QTest::newRow("blanks kept") << QByteArray("api:\n  model: ' x '\n") << " x ";
    }
    void readModel()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, expected);
        if (!text.isNull())
            writeFile(configPath(), text);
        // An empty base directory and the explicit one must lead to the same file.
        QCOMPARE(models::read_model({}, QStringLiteral("fallback")), expected);
        QCOMPARE(models::read_model(m_home->baseDir(), QStringLiteral("fallback")), expected);
    }

    // A file broken after a good reading gives the fallback, not the settings' last good reading.
    void readModelAfterTheFileBroke()
    {
        writeFile(configPath(), "api:\n  model: hospital/qwen3.8-27b\n");
        QCOMPARE(models::read_model({}, QStringLiteral("fallback")), QStringLiteral("hospital/qwen3.8-27b"));
        // This gives the settings a good reading to hold on to, which the last check of this test
        // needs.
        QCOMPARE(settings::load_config().current_model(), QStringLiteral("hospital/qwen3.8-27b"));
        writeFile(configPath(), "api:\n  model: \"hospital/qwen3.8-27b\n");
        QCOMPARE(models::read_model({}, QStringLiteral("fallback")), QStringLiteral("fallback"));
        QCOMPARE(models::read_model(m_home->baseDir(), QStringLiteral("fallback")), QStringLiteral("fallback"));
        QCOMPARE(settings::load_config().current_model(), QStringLiteral("hospital/qwen3.8-27b"));
    }

    void saveModel_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The model line for a block indented by two blanks with LF endings. Rows with four blanks
        // or CRLF spell out their own.
        const QByteArray m = "  model: \"hospital/qwen3.8-27b\"\n";
        // The text has no final line break, so one must be added first, or api: would be glued to
        // f1.
        QTest::newRow("no api block") << QByteArray("hotkey: f1") << QByteArray("hotkey: f1\napi:\n") + m;
        QTest::newRow("empty file") << QByteArray("") << QByteArray("api:\n") + m;
        // The whole line is rewritten, so its trailing comment goes, while the lines around it
        // stay byte for byte.
        QTest::newRow("replace in block")
            << QByteArray("api:\n  model: gemini-3.7-flash  # chosen\n  timeout_seconds: 60\nhotkey: f1\n")
            << QByteArray("api:\n") + m + "  timeout_seconds: 60\nhotkey: f1\n";
        QTest::newRow("four-blank indent")
            << QByteArray("api:\n    timeout_seconds: 60\n    model: x\n")
            << QByteArray("api:\n    timeout_seconds: 60\n    model: \"hospital/qwen3.8-27b\"\n");
        // A comment at column 0 does not end the block. If it did, a new model line would be added
        // while model: x stayed further down.
        QTest::newRow("comment at column 0 inside block")
            << QByteArray("api :  \n  timeout_seconds: 60\n# the model\n  model: x\nupdates:\n  enabled: true\n")
            << QByteArray("api :  \n  timeout_seconds: 60\n# the model\n") + m + "updates:\n  enabled: true\n";
        // The block runs up to the next key at column 0, so the new line lands below the blank
        // line and the comment, directly above hotkey.
        QTest::newRow("block without model line")
            << QByteArray("api:\n  timeout_seconds: 60\n\n# next\nhotkey: f1\n")
            << QByteArray("api:\n  timeout_seconds: 60\n\n# next\n") + m + "hotkey: f1\n";
        // The indentation is copied from timeout_seconds. The empty block in the next row has no
        // such line and gets two blanks.
        QTest::newRow("block without model line, four blanks, at end of file")
            << QByteArray("api:\n    timeout_seconds: 60")
            << QByteArray("api:\n    timeout_seconds: 60\n    model: \"hospital/qwen3.8-27b\"\n");
        QTest::newRow("empty block")
            << QByteArray("api:\nhotkey: f1\n") << QByteArray("api:\n") + m + "hotkey: f1\n";
        // The reader takes the last api mapping, so that is the one written.
        QTest::newRow("two blocks")
            << QByteArray("api:\n  model: a\nhotkey: f1\napi:\n  model: b\n")
            << QByteArray("api:\n  model: a\nhotkey: f1\napi:\n") + m;
        // Only a model key at the block's own indentation is replaced; the deeper one belongs to
        // generation_config.
        QTest::newRow("nested model key before the block's own")
            << QByteArray("api:\n  generation_config:\n    model: keep\n  model: x\n")
            << QByteArray("api:\n  generation_config:\n    model: keep\n") + m;
        QTest::newRow("header with a comment")
            << QByteArray("api:   # AI\n  model: x\n") << QByteArray("api:   # AI\n") + m;
        // The brace line stays and a block is appended. The later api replaces the earlier one as
        // a whole, so the other settings must be repeated there or they would be lost.
        QTest::newRow("brace form carries its other settings")
            << QByteArray("api: {model: x, timeout_seconds: 45, generation_config: {temperature: 0.5}}\n")
            << QByteArray("api: {model: x, timeout_seconds: 45, generation_config: {temperature: 0.5}}\napi:\n") + m +
                   "  timeout_seconds: 45\n  generation_config: {\"temperature\": 0.5}\n";
        // Only the last api is carried over, so model: a plays no part. The braces hold no model,
        // so the new line follows timeout_seconds.
        QTest::newRow("brace form after a block")
            << QByteArray("api:\n  model: a\napi: {timeout_seconds: 30}\n")
            << QByteArray("api:\n  model: a\napi: {timeout_seconds: 30}\napi:\n  timeout_seconds: 30\n") + m;
        // A bare on can be read as a boolean, so that key needs its quotes. The number 1 stays
        // bare and the text c is quoted, which keeps their types.
        QTest::newRow("brace form with keys that need quotes, no final break")
            << QByteArray("api: {'on': 1, model: x, a b: c}")
            << QByteArray("api: {'on': 1, model: x, a b: c}\napi:\n  \"on\": 1\n") + m + "  \"a b\": \"c\"\n";
        QTest::newRow("header with a tab before its comment")
            << QByteArray("api:\t# AI\n  timeout_seconds: 60\n") << QByteArray("api:\t# AI\n  timeout_seconds: 60\n") + m;
        QTest::newRow("crlf kept")
            << QByteArray("# c\r\napi:\r\n  model: x\r\nhotkey: f1\r\n")
            << QByteArray("# c\r\napi:\r\n  model: \"hospital/qwen3.8-27b\"\r\nhotkey: f1\r\n");
    }
    void saveModel()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        writeFile(configPath(), before);
        QCOMPARE(models::save_model(QStringLiteral("hospital/qwen3.8-27b")), QStringLiteral("hospital/qwen3.8-27b"));
        // The bytes are compared before reading back, because reading alone would not notice a
        // lost comment or a changed line ending.
        QCOMPARE(readFile(configPath()), after);
        QCOMPARE(models::read_model(), QStringLiteral("hospital/qwen3.8-27b"));
        // Hidden files are listed too, so a temporary file left beside config.yaml would fail the
        // row.
        QCOMPARE(QDir(m_home->baseDir()).entryList(QDir::Files | QDir::Hidden), QStringList {"config.yaml"});
    }

    void saveModelOnBlockFixture()
    {
        const QString path = QFINDTESTDATA("fixtures/settings_block_api.yaml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Line endings are brought to LF so that the expected bytes do not depend on how the
        // fixture was checked out.
        const QByteArray original = file.readAll().replace("\r\n", "\n");
        writeFile(configPath(), original);
        models::save_model(QStringLiteral("gemini-3.8-flash"));
        QByteArray expected = original;
        expected.replace("    model: \"gemini-3.7-flash\"", "    model: \"gemini-3.8-flash\"");
        QCOMPARE(readFile(configPath()), expected);
        const settings::Settings config = settings::load_config();
        QCOMPARE(config.current_model(), QStringLiteral("gemini-3.8-flash"));
        QCOMPARE(config.tree()["api"]["generation_config"]["model"], Json("nested-should-stay"));
    }

    void saveModelRefusals()
    {
        writeFile(configPath(), "api:\n  model: x\n");
        try {
            models::save_model(QStringLiteral("gpt-4o"));
            QFAIL("an unknown model was stored");
        } catch (const InvalidValueError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Unsupported model"));
        }
        // The unchanged bytes show that the id is refused before anything is written.
        QCOMPARE(readFile(configPath()), QByteArray("api:\n  model: x\n"));

        // Older ids are still accepted.
        QCOMPARE(models::save_model(QStringLiteral("gemini-3-flash-preview"), m_home->baseDir()),
                 QStringLiteral("gemini-3-flash-preview"));
        // This id has no profile in the catalogue, so save_model() accepts more than the menu
        // offers.
        QCOMPARE(models::read_model(m_home->baseDir()), QStringLiteral("gemini-3-flash-preview"));

        // Without config.yaml there is nothing to edit.
        QVERIFY(QFile::remove(configPath()));
        QVERIFY_THROWS_EXCEPTION(settings::SettingsWriteError, models::save_model(QStringLiteral("gemini-3.8-flash")));
        QVERIFY(!QFile::exists(configPath()));
    }

    void otherBaseDirectory()
    {
        const QString other = m_home->path(QStringLiteral("elsewhere"));
        writeFile(other + QStringLiteral("/config.yaml"), "hotkey: f1\n");
        models::save_model(QStringLiteral("bizrouter/deepseek-v4.1-flash"), other);
        QCOMPARE(models::read_model(other), QStringLiteral("bizrouter/deepseek-v4.1-flash"));
        // The default base directory has no config.yaml here, so the default model comes back. A
        // save into the wrong folder would show up as the bizrouter id.
        QCOMPARE(models::read_model(), QStringLiteral("gemini-3.7-flash"));
        QCOMPARE(models::config_path(other), other + QStringLiteral("/config.yaml"));
    }
};

QTEST_GUILESS_MAIN(TestModelCatalog)
#include "test_model_catalog.moc"
