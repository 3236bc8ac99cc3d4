#include "utils/seed_data.h"

#include "platform/platform.h"
#include "utils/paths.h"
#include "utils/settings_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <utime.h>

namespace qo::paths {

namespace {

// Gives `to` the content of `from` when it differs, through a temporary file
// in the target's folder renamed over it: other processes (a live-reloading
// viewer, the tray) never meet a missing or half-written file, and an
// unchanged file keeps its inode and times.
bool replaceWhenDifferent(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = source.readAll();
    if (source.error() != QFileDevice::NoError)
        return false;
    const QFileInfo target(to);
    if (target.isFile() && !target.isSymLink() && target.size() == content.size()) {
        QFile current(to);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == content)
            return true;
    }
    QSaveFile copy(to);
    // A link in the target's place is replaced, never written through.
    copy.setDirectWriteFallback(false);
    if (!copy.open(QIODevice::WriteOnly) || copy.write(content) != content.size() || !copy.commit())
        return false;
    QFile(to).setPermissions(QFile(to).permissions() | QFileDevice::WriteOwner);
    struct stat st {};
    if (::stat(QFile::encodeName(from).constData(), &st) == 0) {
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(QFile::encodeName(to).constData(), &times);
    }
    return true;
}

// config.yaml is made the settings writer's one way; a failure leaves the
// start to read the file as missing.
void seedConfig(const QString& target, const QString& release)
{
    try {
        settings::seed_config_file(target, release);
    } catch (const std::exception&) {
    }
}

void copyTree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString rel = QDir(from).relativeFilePath(file);
        const QString target = QDir(to).filePath(rel);
        QDir().mkpath(QFileInfo(target).path());
        replaceWhenDifferent(file, target);
    }
}

} // namespace

void seed_packaged_data()
{
    if (!is_packaged_install())
        return;
    const QDir bundle(get_bundle_resource_dir());
    const QDir base(get_base_dir());
    if (bundle.absolutePath() == base.absolutePath())
        return;
    // A user's config.yaml is never replaced; single-line edits survive updates.
    const QString bundleConfig = bundle.filePath(QStringLiteral("config.yaml"));
    if (QFileInfo(bundleConfig).isFile())
        seedConfig(base.filePath(QStringLiteral("config.yaml")), bundleConfig);
    // Each release's prompts win.
    const QString bundlePrompts = bundle.filePath(QStringLiteral("prompts.yaml"));
    if (QFileInfo(bundlePrompts).isFile()) {
        replaceWhenDifferent(bundlePrompts, base.filePath(QStringLiteral("prompts.yaml")));
        QDir().mkpath(base.filePath(QStringLiteral("_defaults")));
        replaceWhenDifferent(bundlePrompts, base.filePath(QStringLiteral("_defaults/prompts.yaml")));
    }
    // A package that carries these folders wins file by file; one that carries
    // none leaves the base folder's files (a deployer's clinical rules) alone.
    for (const char* folder : {"clinical_rules", "assets"}) {
        const QString from = bundle.filePath(QString::fromLatin1(folder));
        if (QFileInfo(from).isDir())
            copyTree(from, base.filePath(QString::fromLatin1(folder)));
    }
}

void seed_source_run_defaults()
{
    if (platform::current().isPackaged())
        return;
    const QDir base(get_base_dir());
    for (const char* name : {"config.yaml", "prompts.yaml"}) {
        const QString target = base.filePath(QString::fromLatin1(name));
        const QFileInfo targetInfo(target);
        // A dangling link counts as present: nothing is written through it.
        if (targetInfo.exists() || targetInfo.isSymLink())
            continue;
        const QFileInfo release(base.filePath(QStringLiteral("_defaults/") + QString::fromLatin1(name)));
        if (!release.isFile() || release.isSymLink())
            continue;
        if (qstrcmp(name, "config.yaml") == 0)
            seedConfig(target, release.filePath());
        else
            copy_with_times(release.filePath(), target);
    }
}

} // namespace qo::paths
