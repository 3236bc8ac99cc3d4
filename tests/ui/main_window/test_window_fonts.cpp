// One typeface in every window: after the application font is set once,
// every text widget of the main window (each page), the data review and
// the service status resolves to the same family, text edits included.
#include "temp_home.h"
#include "ui/cleanup/data_review_window.h"
#include "ui/main_window/main_window.h"
#include "ui/service_pages/service_overview_window.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "utils/settings_model.h"
#include "wait_deadline.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QtTest>

#include <unistd.h>

using namespace qo;

namespace {

// Every resolved family with the first widget that shows it.
QMap<QString, QString> familiesOf(const QWidget& window)
{
    QMap<QString, QString> families;
    const QList<QWidget*> widgets = window.findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        const bool text = qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
                          qobject_cast<QLineEdit*>(widget) || qobject_cast<QTextEdit*>(widget) ||
                          qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QComboBox*>(widget);
        if (!text)
            continue;
        const QString family = QFontInfo(widget->font()).family();
        if (!families.contains(family))
            families.insert(family, QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') +
                                        widget->objectName());
    }
    return families;
}

QString describe(const QMap<QString, QString>& families)
{
    QStringList lines;
    for (auto it = families.begin(); it != families.end(); ++it)
        lines << it.key() + QStringLiteral(" ← ") + it.value();
    return lines.join(QStringLiteral("; "));
}

} // namespace

class TestWindowFonts : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> m_home;
    QString m_family;

    void verifyOneFamily(const QWidget& window)
    {
        const QMap<QString, QString> families = familiesOf(window);
        QVERIFY2(families.size() == 1, qPrintable(describe(families)));
        QCOMPARE(families.firstKey(), m_family);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_home = std::make_unique<test::TempHome>();
        // The account page reads the profile: from a closed local port, never
        // from the built-in account server.
        qputenv("QUILLORBIT_ACCOUNT_ENDPOINT", "https://127.0.0.1:9");
        ui::install_application_font();
        m_family = QFontInfo(QApplication::font()).family();
        QVERIFY(!m_family.isEmpty());
    }

    void mainWindowEveryPage()
    {
        ui::main_window::MainWindowOptions options;
        options.parent_pid = ::getpid();
        options.config_path = m_home->baseDir() + QStringLiteral("/config.yaml");
        ui::main_window::MainWindow window(options);
        ui::main_window::mount_pages(window);
        window.show();
        for (const char* page : {"home", "records", "account", "connection", "updates", "settings", "prompts",
                                    "voice", "guide"})
            window.navigate(QString::fromLatin1(page));
        verifyOneFamily(window);
        // The pages' background work (TLS set-up among it) ends before this
        // process does: a thread still inside OpenSSL while exit() runs its
        // clean-up reads freed memory. The program itself leaves with _Exit.
        QTRY_VERIFY_WITH_TIMEOUT(!window.jobs_running(), 60000);
    }

    void dataReview()
    {
        cleanup::InventoryPlaces places;
        places.userData = m_home->userDataDir();
        places.installPrefix = m_home->path(QStringLiteral("prefix"));
        ui::cleanup::DataCleanupDialog window(settings::Settings{}, places.installPrefix, places);
        window.show();
        verifyOneFamily(window);
        QTRY_VERIFY_WITH_TIMEOUT(!window.busy(), qo::test::kWaitDeadlineMs);
    }

    void serviceStatus()
    {
        ui::service_pages::ServiceOverview window;
        QSignalSpy shown(&window, &ui::service_pages::ServiceOverview::resultShown);
        window.show();
        verifyOneFamily(window);
        // Its status query runs on a thread of its own: let it end first.
        QVERIFY(shown.wait(30000));
    }
};

QTEST_MAIN(TestWindowFonts)
#include "test_window_fonts.moc"
