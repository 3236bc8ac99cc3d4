// Writers of config.yaml running at once — threads of one process and
// separate processes, as the tray, the main window and the settings child
// do — never lose each other's change.

#include "temp_home.h"
#include "utils/settings.h"
#include "wait_deadline.h"

#include <QLockFile>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace qo;
using qo::test::readFile;
using qo::test::writeFile;

namespace {

const char kChildVar[] = "QO_SETTINGS_WRITER_CHILD";
constexpr int kWritesPerWriter = 25;

// One writer: its own keys, each written once, alternating the two writers.
void writeKeys(const QString& path, const QString& writer)
{
    for (int i = 0; i < kWritesPerWriter; ++i) {
        const std::string key = QStringLiteral("%1_%2").arg(writer).arg(i).toStdString();
        if (i % 2 == 0)
            settings::set_config_keys(path, Json {{key, "written"}});
        else
            settings::set_top_level_config_bool(QString::fromStdString(key), true);
    }
}

void verifyAllKeys(const QStringList& writers)
{
    const Json config = settings::load_config().tree();
    for (const QString& writer : writers) {
        for (int i = 0; i < kWritesPerWriter; ++i) {
            const std::string key = QStringLiteral("%1_%2").arg(writer).arg(i).toStdString();
            QVERIFY2(config.contains(key), key.c_str());
        }
    }
    // The hand-written head of the file is still there.
    QVERIFY(readFile(settings::config_file_path()).startsWith("# settings\nhotkey: f9\n"));
}

} // namespace

class TestSettingsConcurrency : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void threadsKeepEveryChange()
    {
        test::TempHome home;
        const QString path = settings::config_file_path();
        writeFile(path, "# settings\nhotkey: f9\n");
        QStringList writers;
        std::vector<std::thread> threads;
        std::atomic<int> failures {0};
        for (int t = 0; t < 6; ++t) {
            const QString name = QStringLiteral("thread%1").arg(t);
            writers << name;
            threads.emplace_back([path, name, &failures] {
                try {
                    writeKeys(path, name);
                } catch (...) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        verifyAllKeys(writers);
    }

    void processesKeepEveryChange()
    {
        test::TempHome home;
        const QString path = settings::config_file_path();
        writeFile(path, "# settings\nhotkey: f9\n");
        QStringList writers;
        std::vector<std::unique_ptr<QProcess>> children;
        for (int p = 0; p < 4; ++p) {
            const QString name = QStringLiteral("process%1").arg(p);
            writers << name;
            auto child = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QString::fromLatin1(kChildVar), name);
            child->setProcessEnvironment(env);
            child->setProcessChannelMode(QProcess::ForwardedChannels);
            child->start(QCoreApplication::applicationFilePath(), {});
            children.push_back(std::move(child));
        }
        // This process writes at the same time.
        writeKeys(path, QStringLiteral("parent"));
        writers << QStringLiteral("parent");
        for (auto& child : children) {
            QVERIFY(child->waitForFinished(120000));
            QCOMPARE(child->exitStatus(), QProcess::NormalExit);
            QCOMPARE(child->exitCode(), 0);
        }
        verifyAllKeys(writers);
    }

    void writerWaitsForAnotherProcessLock()
    {
        test::TempHome home;
        const QString path = settings::config_file_path();
        writeFile(path, "notification_sound: true\n");
        // Another process holds the writer lock (this is the lock file it takes).
        QLockFile other(home.baseDir() + QStringLiteral("/.config.yaml.lock"));
        QVERIFY(other.tryLock(0));
        std::atomic<bool> done {false};
        std::thread writer([&] {
            settings::set_notification_sound(false);
            done = true;
        });
        QTest::qWait(300); // a writer that skipped the lock would have finished by now
        QVERIFY(!done);
        QCOMPARE(readFile(path), QByteArray("notification_sound: true\n"));
        other.unlock();
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), qo::test::kWaitDeadlineMs);
        writer.join();
        QCOMPARE(readFile(path), QByteArray("notification_sound: false\n"));
    }
};

int main(int argc, char** argv)
{
    // A child started by processesKeepEveryChange: write and report by exit code.
    const QString child = qEnvironmentVariable(kChildVar);
    if (!child.isEmpty()) {
        QCoreApplication app(argc, argv);
        try {
            writeKeys(settings::config_file_path(), child);
            return 0;
        } catch (const std::exception& e) {
            fprintf(stderr, "writer %s failed: %s\n", qPrintable(child), e.what());
            return 1;
        }
    }
    QCoreApplication app(argc, argv);
    TestSettingsConcurrency test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_concurrency.moc"
