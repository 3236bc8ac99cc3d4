/*
 * Asks for the automatic-save switch and the data folder, then stores both in the configuration
 * file. The typed text goes through setup_final_folder for the live preview and again for saving,
 * so the path shown is the path that gets stored. save_setup makes sure the folder exists before
 * it writes the configuration, so a folder that cannot be made leaves the file unchanged. The
 * command-line entry checks its options first, then creates the application and returns the
 * dialog's result as the exit code.
 */
#include "ui/main_window/specimen_setup_dialog.h"

#include "base/durable_file.h"
#include "ui/toolkit/logging_application.h"
#include "ui/toolkit/qt_translations.h"
#include "ui/toolkit/quillorbit_theme.h"
#include "ui/toolkit/window_geometry.h"
#include "utils/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

namespace qo::ui::main_window {

namespace {

const char kWindow[] = "#FAF9F5";
const char kSurface[] = "#FFFFFF";
const char kBorder[] = "#E8E6E0";
const char kText[] = "#1F1E1D";
const char kMuted[] = "#87867F";
const char kAccent[] = "#C96442";

const char kUsage[] = "usage: quillorbit --internal-specimen-setup-dialog --config-path CONFIG_PATH "
                      "[--initial-enabled {0,1}] [--initial-dir INITIAL_DIR]\n";

// Trims outer whitespace, then drops trailing separators of either kind but keeps the last
// remaining character. "/data//" becomes "/data", while "/" stays "/" so that the root is not
// lost.
QString stripped(const QString& text)
{
    QString value = text.trimmed();
    while (value.size() > 1 && (value.endsWith(QLatin1Char('/')) || value.endsWith(QLatin1Char('\\'))))
        value.chop(1);
    return value;
}

// Both separators count, so "C:\data\Specimens" gives "Specimens". A text without a separator is
// returned whole, and one ending in a separator gives an empty name, which is why callers strip
// the path first.
QString lastName(const QString& path)
{
    const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

// derive_specimen_dir and parent_from_specimen_dir share this test, so a name that one leaves in
// place is the name that the other removes.
bool namedSpecimens(const QString& path) { return lastName(path).compare(QLatin1String("specimens"), Qt::CaseInsensitive) == 0; }

// Handles "~" and "~/..." and nothing else. A form such as "~name" comes back unchanged and is
// then refused as a relative path by setup_final_folder.
QString expandHome(const QString& text)
{
    if (text == QLatin1String("~"))
        return QDir::homePath();
    // mid(1) drops the tilde and keeps the slash, so "~/Records" becomes the home path followed by
    // "/Records".
    if (text.startsWith(QLatin1String("~/")))
        return QDir::homePath() + text.mid(1);
    return text;
}

QFont dialogFont(int size, bool bold = false)
{
    QFont font(QStringLiteral("맑은 고딕"));
    // Takes a size in points and converts it to pixels at 96 dots per inch, 72 points to the inch.
    // The integer division rounds down: 12 gives 16 and 11 gives 14.
    font.setPixelSize(size * 96 / 72);
    font.setBold(bold);
    return font;
}

QLabel* makeLabel(QWidget* parent, const QString& text, int size, const char* color, bool bold = false)
{
    auto* label = new QLabel(text, parent);
    label->setFont(dialogFont(size, bold));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QString::fromLatin1(color)));
    return label;
}

// A modal form that ends with SETUP_SAVED after a successful save and with SETUP_SKIPPED on every
// other way out. Return, Escape and closing the window are routed explicitly, because Qt's default
// result codes do not match these two.
class SetupDialog : public QDialog {
public:
    SetupDialog(const QString& configPath, bool enabled, const QString& initialDir) : m_configPath(configPath)
    {
        setWindowTitle(QStringLiteral("환자 기록 저장 설정"));
        setObjectName(QStringLiteral("specimenSetupDialog"));
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
        setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(QString::fromLatin1(kWindow)));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(28, 22, 28, 18);
        layout->setSpacing(0);
        layout->addWidget(makeLabel(this, QStringLiteral("환자 기록 저장 설정"), 20, kText, true));
        QLabel* explanation = makeLabel(
            this,
            QStringLiteral("등록번호가 확인되는 캡처 자료와 생성 결과를 환자별 폴더에\n자동 저장할지 선택합니다. 자동저장을 꺼도 "
                           "작업 기록(history)은\n아래 폴더에 저장됩니다."),
            12, kMuted);
        explanation->setContentsMargins(0, 4, 0, 14);
        layout->addWidget(explanation);
        m_enabled = new QCheckBox(QStringLiteral("환자별 기록 자동저장 사용"), this);
        m_enabled->setObjectName(QStringLiteral("setupEnabled"));
        m_enabled->setFont(dialogFont(13));
        m_enabled->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(kText)));
        m_enabled->setChecked(enabled);
        layout->addWidget(m_enabled);
        layout->addSpacing(12);
        auto* row = new QHBoxLayout;
        m_entry = new QLineEdit(this);
        m_entry->setObjectName(QStringLiteral("setupFolder"));
        m_entry->setFont(dialogFont(12));
        m_entry->setMinimumWidth(QFontMetrics(m_entry->font()).averageCharWidth() * 36);
        m_entry->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 6px 4px; }"
                                              "QLineEdit:focus { border: 1px solid %4; }")
                                   .arg(QString::fromLatin1(kSurface), QString::fromLatin1(kText),
                                        QString::fromLatin1(kBorder), QString::fromLatin1(kAccent)));
        // The configured value names the final folder, but the entry holds its parent, so
        // "/data/specimens" is prefilled as "/data". An empty result falls back to the default
        // parent.
        const QString prefill = parent_from_specimen_dir(initialDir);
        m_entry->setText(prefill.isEmpty() ? default_parent() : prefill);
        row->addWidget(m_entry, 1);
        row->addSpacing(8);
        auto* browse = new QPushButton(QStringLiteral("폴더 선택…"), this);
        // With auto-default off, Return on this button is left to the dialog's key handler instead
        // of opening the folder chooser.
        browse->setAutoDefault(false);
        connect(browse, &QPushButton::clicked, this, [this] { choose(); });
        row->addWidget(browse);
        layout->addLayout(row);
        m_preview = makeLabel(this, QString(), 11, kMuted);
        m_preview->setObjectName(QStringLiteral("setupPreview"));
        layout->addWidget(m_preview);
        m_status = makeLabel(this, QString(), 11, kAccent);
        m_status->setObjectName(QStringLiteral("setupStatus"));
        layout->addWidget(m_status);
        layout->addSpacing(16);
        auto* buttons = new QHBoxLayout;
        auto* later = new QPushButton(QStringLiteral("나중에"), this);
        later->setObjectName(QStringLiteral("setupLater"));
        later->setAutoDefault(false);
        auto* save = new QPushButton(QStringLiteral("저장"), this);
        save->setObjectName(QStringLiteral("setupSave"));
        save->setDefault(true);
        buttons->addWidget(later);
        buttons->addStretch(1);
        buttons->addWidget(save);
        layout->addLayout(buttons);
        connect(later, &QPushButton::clicked, this, [this] { done(SETUP_SKIPPED); });
        connect(save, &QPushButton::clicked, this, [this] { saveNow(); });
        connect(m_entry, &QLineEdit::textChanged, this, [this] { updatePreview(); });
        // The entry was filled before its textChanged signal was connected, so the first preview
        // has to be drawn by hand.
        updatePreview();
        // Ties the window to its layout's size hint: the user cannot resize it, and it grows when
        // a status or preview text needs more room.
        layout->setSizeConstraint(QLayout::SetFixedSize);
    }

    void showEvent(QShowEvent* event) override
    {
        QDialog::showEvent(event);
        place_window(this, size(), minimumSize());
        // Activation and focus are asked for again shortly after the window appears. Passing this
        // as the context cancels the call if the dialog is destroyed within the 100 milliseconds.
        QTimer::singleShot(100, this, [this] {
            activateWindow();
            m_entry->setFocus();
        });
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        // Return saves from the entry as well as from the check box, whatever button is the
        // default.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            saveNow();
            return;
        }
        if (event->key() == Qt::Key_Escape) {
            done(SETUP_SKIPPED);
            return;
        }
        QDialog::keyPressEvent(event);
    }

    // QDialog's own reject() finishes with 0, which is the value of SETUP_SAVED. Without this
    // override, closing the window from its title bar would be reported as a save.
    void reject() override { done(SETUP_SKIPPED); }

private:
    void updatePreview()
    {
        QString refusal;
        // The folder is empty exactly when the entry is refused, so the preview shows either the
        // final path or the reason.
        const QString folder = setup_final_folder(m_entry->text(), &refusal);
        m_preview->setText(QStringLiteral("저장 위치: ") + (folder.isEmpty() ? refusal : folder));
    }

    void choose()
    {
        const QString text = expandHome(m_entry->text().trimmed());
        // A relative entry would be resolved against the process's working folder, so the chooser
        // starts at the home folder for it, as for an empty entry.
        const QString start = text.isEmpty() || QDir::isRelativePath(text) ? QDir::homePath() : text;
        const QString picked = QFileDialog::getExistingDirectory(this, QStringLiteral("기본 데이터 폴더 선택"), start,
                                                                 QFileDialog::ShowDirsOnly);
        // Cancelling gives an empty text and keeps the entry. Otherwise setText fires textChanged,
        // which redraws the preview.
        if (!picked.isEmpty())
            m_entry->setText(picked);
    }

    void saveNow()
    {
        // A problem is shown in the status line and the dialog stays open, so the user can correct
        // the folder and save again.
        const QString problem = save_setup(m_configPath, m_enabled->isChecked(), m_entry->text());
        if (!problem.isEmpty()) {
            m_status->setText(problem);
            return;
        }
        done(SETUP_SAVED);
    }

    QString m_configPath;
    QCheckBox* m_enabled = nullptr;
    QLineEdit* m_entry = nullptr;
    QLabel* m_preview = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace

QString default_parent() { return QDir(QDir::homePath()).filePath(QStringLiteral("Documents/Quillorbit")); }

// "/data/" gives "/data/specimens", and "/data/Specimens" is returned with its own spelling,
// because the name test ignores case.
QString derive_specimen_dir(const QString& selected)
{
    const QString value = stripped(selected);
    if (namedSpecimens(value))
        return value;
    // After stripping, a trailing separator is left just when the text is that single character;
    // appending directly gives "/specimens" rather than "//specimens".
    if (value.endsWith(QLatin1Char('/')) || value.endsWith(QLatin1Char('\\')))
        return value + QStringLiteral("specimens");
    return value + QStringLiteral("/specimens");
}

// The reverse step for the entry field: "/data/specimens" gives "/data", and a folder with another
// last name is returned as it is.
QString parent_from_specimen_dir(const QString& value)
{
    const QString path = stripped(value);
    if (path.isEmpty())
        return QString();
    if (!namedSpecimens(path))
        return path;
    const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // A bare "specimens" has no parent to show; the empty result makes the dialog prefill the
    // default.
    if (cut < 0)
        return QString();
    // For "/specimens" the cut is at 0, so the root separator is kept and "/" is returned instead
    // of an empty text.
    return cut == 0 ? path.left(1) : path.left(cut);
}

QString setup_final_folder(const QString& entry, QString* refusal)
{
    // The tilde must be expanded before the check below, since QDir counts "~/Records" as relative
    // and would have it refused.
    QString text = expandHome(entry.trimmed());
    if (text.isEmpty())
        text = default_parent();
    // The rest of the program uses only an absolute storage folder: a relative
    // one would be stored and then ignored, leaving storage off.
    if (QDir::isRelativePath(text)) {
        if (refusal)
            *refusal = QStringLiteral("전체 경로의 폴더를 입력하세요. 상대 경로는 사용할 수 없습니다.");
        return QString();
    }
    return derive_specimen_dir(text);
}

// Works in two steps, each with its own error text: first the folder, then the configuration. It
// judges the entry anew, so it does not depend on the preview having run.
QString save_setup(const QString& configPath, bool enabled, const QString& entry)
{
    QString refusal;
    const QString folder = setup_final_folder(entry, &refusal);
    if (folder.isEmpty())
        return refusal;
    // The records folder is made owner-only as the storage settings and the
    // record store make it; its parents are ordinary folders.
    struct stat info{};
    int code = 0;
    // stat follows links, so a link to a folder is accepted. An existing folder is left untouched;
    // any failure of stat, not just a missing path, leads to the attempt to create it, whose error
    // is then the one reported.
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        try {
            durable::make_folder(folder, durable::patient(QFileInfo(folder).path()));
        } catch (const durable::WriteError& error) {
            // An error without a system code is reported as EACCES, because a code of 0 would pass
            // for success below and let the configuration be written.
            code = error.errnoValue() ? error.errnoValue() : EACCES;
        }
    } else if (!S_ISDIR(info.st_mode)) {
        // The path exists but is something other than a folder, for example a plain file, so it
        // cannot hold records.
        code = ENOTDIR;
    }
    if (code)
        return QStringLiteral("폴더 생성 실패: ") + durable::errno_text(code);
    try {
        // Both keys go out in one call, and the stored folder is the derived final one, not the
        // text that was typed.
        settings::set_config_keys(configPath, Json{{settings::key_info(settings::Key::SaveSpecimen).name, enabled},
                                                   {settings::key_info(settings::Key::SpecimenDir).name, toStd(folder)}});
    } catch (const std::exception& error) {
        return QStringLiteral("설정 저장 실패: ") + QString::fromUtf8(error.what());
    }
    return QString();
}

int show_dialog(const QString& configPath, bool initialEnabled, const QString& initialDir)
{
    SetupDialog dialog(configPath, initialEnabled, initialDir);
    // Any result other than SETUP_SAVED is folded into SETUP_SKIPPED, so callers see just these
    // two codes.
    return dialog.exec() == SETUP_SAVED ? SETUP_SAVED : SETUP_SKIPPED;
}

int run_specimen_setup_from_cli(int argc, char** argv)
{
    QString configPath;
    QString initialDir;
    QString enabled = QStringLiteral("1");
    bool haveConfig = false;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // Accepts "--name=value" and "--name value". The second form moves i past the value it
        // consumed. An option at the end of the line with no value matches neither form and is
        // reported as unrecognized. When an option is repeated, the last value stays.
        auto value = [&](const char* name, QString& out) {
            const QString prefix = QString::fromLatin1(name) + QLatin1Char('=');
            if (argument.startsWith(prefix)) {
                out = argument.mid(prefix.size());
                return true;
            }
            if (argument == QLatin1String(name) && i + 1 < argc) {
                out = QString::fromLocal8Bit(argv[++i]);
                return true;
            }
            return false;
        };
        // The options in the next branch need no further work, since the lambda has already stored
        // their values; the configuration path also records that it was given.
        if (value("--config-path", configPath)) {
            haveConfig = true;
        } else if (value("--initial-enabled", enabled) || value("--initial-dir", initialDir)) {
        } else {
            std::fputs(kUsage, stderr);
            // i moves forward just on a successful match, so argv[i] is still the argument that
            // was refused.
            std::fprintf(stderr, "error: unrecognized arguments: %s\n", argv[i]);
            return SETUP_SKIPPED;
        }
    }
    // "--config-path=" counts as given but leaves an empty path, so it is refused like a missing
    // option.
    if (!haveConfig || configPath.isEmpty()) {
        std::fputs(kUsage, stderr);
        std::fputs("error: the following arguments are required: --config-path\n", stderr);
        return SETUP_SKIPPED;
    }
    // Checked after the loop, so with a repeated option it is the final value that counts.
    if (enabled != QLatin1String("0") && enabled != QLatin1String("1")) {
        std::fputs(kUsage, stderr);
        std::fputs("error: argument --initial-enabled: invalid choice (choose from '0', '1')\n", stderr);
        return SETUP_SKIPPED;
    }
    // The application object must exist before any widget, and the font and translations are
    // installed before the dialog is built so that its texts use them.
    qo::ui::LoggingApplication app(argc, argv, QStringLiteral("Storage setup callback failed"));
    install_application_font();
    install_qt_korean_translations();
    return show_dialog(configPath, enabled == QLatin1String("1"), initialDir);
}

} // namespace qo::ui::main_window
