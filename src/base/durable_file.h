#pragma once
// The one way to write a file that another process or a later run reads.
//
// A file is written to a temporary sibling and moved over the target only
// after every write, the flush and the commit succeeded; on any failure the
// old file stays exactly as it was and WriteError is raised. Nothing is ever
// written through a symbolic link, at any level below the trusted root folder
// the caller names. Patient content is written owner-only (files 0600,
// folders 0700).

#include "base/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <utility>

#include <sys/stat.h>

namespace qo::durable {

// what() is a Korean sentence naming the file and the cause ("디스크 공간이
// 부족합니다", "파일 크기 제한을 넘었습니다", …), fit to show unchanged.
class WriteError : public OsError {
public:
    using OsError::OsError;
    const char* typeName() const override { return "WriteError"; }
};

// A read refused before or while reading (not a regular file, too large, unreadable).
class ReadError : public OsError {
public:
    using OsError::OsError;
    const char* typeName() const override { return "ReadError"; }
};

struct Place {
    // A folder the caller trusts (the resolved storage folder, the base
    // directory). Every path component below it must be a real folder; with
    // no root only the file itself is checked.
    QString root;
    // Owner-only modes for patient content.
    bool ownerOnly = false;
};

inline Place patient(const QString& root) { return Place{root, true}; }

void write_file(const QString& path, const QByteArray& data, const Place& place = {});

// The streamed form of write_file, for rewrites too large to build in memory.
// Nothing replaces the target until commit(); destroying an uncommitted
// writer leaves the target untouched.
class Writer {
public:
    explicit Writer(const QString& path, const Place& place = {});
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write(const QByteArray& data);
    // Makes the data durable and puts the file in place. `written`, when
    // given, receives the new file's status as it was just before the swap.
    void commit(struct stat* written = nullptr);
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Creates the folder and its missing parents below place.root (0700 when
// owner-only, tightening our own looser folders); a link or a file on the way
// is refused with WriteError.
void make_folder(const QString& path, const Place& place = {});

// A folder of the program's own (the base folder, logs/): made with its
// missing parents and left 0700 whatever the umask; an existing folder of
// ours that others may read is tightened. A link to a folder is followed
// (the person chose it); a folder of another owner is left as it is.
// Throws WriteError when it cannot be made.
void make_own_folder(const QString& path);

// The same for a file the program keeps appending to or lets a library open
// (logs, a database): created empty 0600 where missing, an existing file of
// ours tightened to 0600; never through a link. Throws WriteError.
void make_own_file(const QString& path);

// Throws WriteError when the path or any component of it below root is a
// symbolic link. Components that do not exist yet are fine.
void refuse_links(const QString& path, const QString& root = {});

// Opens the file for reading and appending (created 0600 when owner-only), never through
// a link. Returns a descriptor the caller owns.
int open_for_append(const QString& path, const Place& place = {});

// Appends every byte or raises; a short write is retried, a failing one is an error.
void append_all(int fd, const QByteArray& data, const QString& path);

// The whole content of a regular file of at most maxBytes. A FIFO, device or
// folder is refused without blocking, as is a larger file. Throws ReadError.
QByteArray read_regular_file(const QString& path, qint64 maxBytes);

// A folder held open: every file read through it comes from this one folder,
// even when its path, or a folder above it, is renamed or replaced later.
class OpenFolder {
public:
    explicit OpenFolder(int fd) : m_fd(fd) {}
    OpenFolder(OpenFolder&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // The folder held before goes to `other`, closed with it.
    OpenFolder& operator=(OpenFolder&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder();
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Opens root, then walks down `below` one bare folder name at a time, each
// opened from its parent's descriptor as a real folder, never through a
// symbolic link. Throws ReadError.
OpenFolder open_folder_below(const QString& root, const QStringList& below);

// The whole content of `name` (a bare file name) inside `folder`, read only
// when it is a regular file directly in that folder with no other hard link,
// and at most maxBytes. The file is not opened through a symbolic link and
// the checks are made on its opened descriptor, so a swap between check and
// read cannot redirect it. Throws ReadError.
QByteArray read_direct_child(const OpenFolder& folder, const QString& name, qint64 maxBytes);

// Korean cause of an errno value as the messages above use it.
QString cause_text(int errnoValue);
// Korean text of any errno value, for a message a person reads (the C
// library's own texts are English); an unusual value reads "시스템 오류
// (errno N)".
QString errno_text(int errnoValue);

} // namespace qo::durable
