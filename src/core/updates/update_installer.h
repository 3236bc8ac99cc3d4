#pragma once
// Installing a verified release on Linux. The release archive holds the
// installed tree (bin/quillorbit, lib/quillorbit/ with its libraries, share/...); it is checked against the
// manifest once more, unpacked into a staging folder beside the install
// folder, checked, and exchanged with the install folder in one step. The old tree stays
// beside it until the new release has started; a start that fails puts the
// old tree back (see relaunch_after_update).

#include "core/updates/update_client.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace qo::updates {

// Failures of unpacking, checking or swapping; what() is the Korean text.
QO_DECLARE_ERROR(UpdateInstallError, UpdateError);

// The Windows installer's silent-update arguments, in order, ending with
// "/DIR=" and the absolute, resolved installation folder.
QStringList build_installer_arguments(const QString& install_dir);

// Starts the Windows installer detached with those arguments in its own
// folder, without waiting. The file must exist and end in ".exe", else
// UpdateInstallError("검증된 업데이트 설치본을 찾을 수 없습니다.").
void launch_update_installer(const QString& installer, const QString& install_dir);

// The install folder of the running executable: <prefix> when it runs as
// <prefix>/bin/quillorbit beside <prefix>/share/quillorbit; nullopt for a
// development build.
std::optional<QString> installed_tree_root(const QString& executable);

// The tree must be one of ours alone: only the executable under bin, only its
// libraries in their folder and only our folders and files under share, so
// that swapping it never moves anyone else's files. Throws UpdateInstallError.
void check_install_folder(const QString& install_dir);

// Unpacks the zip into target (created, must be empty). Every entry must
// stay inside: no absolute name, no "..", no link whose target leaves the
// folder, no device or hard link; files are created new and never through
// a link. Throws UpdateInstallError("업데이트 압축을 해제하지 못했습니다.").
void extract_zip_safely(const QString& zip_path, const QString& target);

struct InstalledUpdate {
    QString install_dir;
    QString backup_dir; // the old tree, kept until the new one has started
};

// Hashes the archive again (a size or digest mismatch deletes it:
// UpdateIntegrityError), unpacks it into <install>.staging, checks the
// tree (bin/quillorbit executable, its libraries in their folder as regular
// files, share/quillorbit/VERSION naming the
// release), then exchanges the staging and install folders in one step (in
// place, file by file, where the file system refuses that) and
// moves the old tree to <install>.old-<pid>. Any failure leaves the install folder as
// it was (UpdateInstallError or UpdateIntegrityError); the staging folder is
// removed afterwards in every case, the archive after success.
InstalledUpdate install_linux_update(const QString& zip_path, const UpdateRelease& release,
                                     const QString& install_dir);

// Puts the old tree back in one exchange and removes the failed tree.
// True on success.
bool roll_back_update(const QString& install_dir, const QString& backup_dir);

// Where the file system cannot exchange two folders, the install and the
// roll-back change the install folder file by file in place (a program at
// its path at every moment) with a journal beside it. Called at the start:
// a change that was stopped halfway is finished by putting the backup it
// names back, or, for an install whose every file was already placed, by
// keeping the new release; a half-made mirror of the old tree is removed.
// True when it changed the install folder.
bool finish_interrupted_swap(const QString& install_dir);

// Running from <install>.old-<pid> while <install> is missing: an older
// release was stopped halfway through its swap. Moves the tree back to
// <install> and returns it; nullopt when there was nothing to repair.
std::optional<QString> repair_interrupted_update(const QString& running_root);

// Starts a program detached with no standard input, output or error (it
// outlives its starter, whose pipes may close). False when it did not start.
bool start_detached_quietly(const QString& program, const QStringList& arguments, qint64* pid = nullptr);

// relaunch.json in the updates folder: what the new release must confirm.
QString relaunch_state_path();

// Written before the old release ends: the version expected, the install
// folder and the backup. Throws durable::WriteError.
void write_relaunch_state(const QString& version, const InstalledUpdate& installed);

// Called by a tray that has started: when relaunch.json names this version
// and this install folder, removes the backup and the state file (the new
// release is in place). Returns true when it confirmed an update.
bool confirm_update_started(const QString& running_version, const QString& executable);

// What the relaunch helper did, for its log line.
struct RelaunchReport {
    int status = 1;  // 0: the new release runs
    QString summary; // what happened, in one sentence
};

// The relaunch helper (runs from the old tree's executable). Acts only on the
// folders relaunch.json names (a hand run with other folders changes
// nothing): waits up to waitMs for the process `old_pid` to end, starts the
// new tray, and waits up to confirmMs for it to confirm; when it ends first
// or never confirms, it is stopped, the old tree is put back and started
// again.
RelaunchReport relaunch_after_update(qint64 old_pid, const QString& install_dir, const QString& backup_dir,
                                     int waitMs, int confirmMs);

} // namespace qo::updates
