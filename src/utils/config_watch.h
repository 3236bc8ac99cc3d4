#pragma once
// Tells this process that a settings file changed, whoever changed it: the
// windows of another process, an installer, a hand edit, this process's own
// writers. Readers that keep something of the file drop it when changed()
// comes, instead of each comparing the file's stamps.
//
// The folder is watched as well as the file: writers rename a new sibling over
// the file, which ends a watch on the old one, so the watch is taken up again
// on the new file. A new version (config_stamp: device, inode, size, times) is
// signalled once, however many notifications its write gave.
//
// The watch belongs to the thread that made it and needs that thread's event
// loop; changed() comes on that thread. A reader on another thread, or in a
// process without an event loop, compares stamps itself (load_config does), as
// a signal that is still queued would leave it a version behind.

#include "utils/settings_writer.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <optional>

namespace qo::settings {

class ConfigWatch : public QObject {
    Q_OBJECT
public:
    explicit ConfigWatch(QString path, QObject* parent = nullptr);

    // True while a change of the file is signalled; false while neither the
    // file nor its folder can be watched (a folder not made yet). Each call
    // tries again; a reader keeps a copy of the file only while this holds.
    bool watching();

Q_SIGNALS:
    void changed();

private:
    void arm();
    void check();

    QString m_path;
    QString m_folder;
    QFileSystemWatcher m_watcher;
    std::optional<ConfigStamp> m_last;
};

} // namespace qo::settings
