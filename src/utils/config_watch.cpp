#include "utils/config_watch.h"

#include <QFileInfo>

namespace qo::settings {

ConfigWatch::ConfigWatch(QString path, QObject* parent)
    : QObject(parent), m_path(std::move(path)), m_folder(QFileInfo(m_path).absolutePath())
{
    connect(&m_watcher, &QFileSystemWatcher::fileChanged, this, &ConfigWatch::check);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &ConfigWatch::check);
    arm();
    m_last = config_stamp(m_path);
}

void ConfigWatch::arm()
{
    // Only what exists and is not watched yet: the lists then say what holds.
    if (!m_watcher.directories().contains(m_folder) && QFileInfo(m_folder).isDir())
        m_watcher.addPath(m_folder);
    if (!m_watcher.files().contains(m_path) && QFileInfo::exists(m_path))
        m_watcher.addPath(m_path);
}

bool ConfigWatch::watching()
{
    if (m_watcher.directories().contains(m_folder))
        return true;
    arm();
    if (!m_watcher.directories().contains(m_folder))
        return false;
    // Changes before the folder could be watched went unseen: this is the version from now on.
    m_last = config_stamp(m_path);
    return true;
}

void ConfigWatch::check()
{
    // A replace ends the watch on the old file: take it up on the new one
    // before looking, so an edit right after is not missed.
    arm();
    const std::optional<ConfigStamp> now = config_stamp(m_path);
    if (now == m_last)
        return;
    m_last = now;
    Q_EMIT changed();
}

} // namespace qo::settings
