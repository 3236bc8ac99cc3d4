/*
 * Edits config.yaml line by line instead of writing it out afresh from a tree, so entries and
 * comments an edit does not touch keep their text. A writer holds a ConfigWriteLock, reads the
 * file with read_config_text() into lines plus a stamp of that version, and changes or adds lines.
 * The edited text is then parsed, or an earlier parse of the stamped version is patched, and the
 * stored values are read back before the file is replaced. If the parse throws or the read-back
 * differs, the file stays as it was.
 */
#include "utils/settings_writer.h"

#include "base/durable_file.h"

#include "utils/yaml.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace qo::settings {

namespace {

// split_config_text() takes this mark off the front so that a key on the first line still starts
// at column 0; join() and the other builders of file text put it back.
const QByteArray kBom("\xEF\xBB\xBF");

// Recursive, so that a writer may call another writer on the same thread without blocking itself.
// Other threads wait here, and that wait is not part of timeoutMs, whose clock starts only once
// this mutex is held.
std::recursive_mutex& writerMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Depth of ConfigWriteLock nesting on the thread that holds writerMutex();
// only that thread touches it.
int g_lockDepth = 0;

// Appends one code point as one to four UTF-8 bytes. U+AC00 takes the three-byte branch: 0xE0 |
// 0xA, 0x80 | 0x30, 0x80 | 0 gives EA B0 80. Nothing here refuses surrogates or values above
// 0x10FFFF, so the caller has to replace them first.
void appendUtf8(QByteArray& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

QByteArray hexEscape(const char* prefix, char32_t cp, int digits)
{
    return QByteArray(prefix) + QByteArray::number(static_cast<uint>(cp), 16).toUpper().rightJustified(digits, '0');
}

} // namespace

QString save_failure_message(const std::exception& error)
{
    return QStringLiteral("config.yaml 저장 실패: ") + QString::fromUtf8(error.what());
}

namespace {

// An empty path gives an empty text, so a ConfigProblem built without one, as
// parse_config_with_index() does, ends without naming a file.
QString configFileNamed(const QString& path)
{
    return path.isEmpty() ? QString() : QStringLiteral(" 파일: ") + QDir::toNativeSeparators(path);
}

// A folder or a device at the file's name is nothing an editor can mend.
bool notAFile(yaml::Problem problem)
{
    return problem == yaml::Problem::Folder || problem == yaml::Problem::NotAFile;
}

// The phrase stops at a bare verb stem. Each caller adds the ending its sentence needs ("세요" or
// "고"), so a changed wording here must still take both.
QString moveAside(yaml::Problem problem)
{
    return problem == yaml::Problem::Folder ? QStringLiteral("그 폴더를 다른 곳으로 옮기거나 이름을 바꾸")
                                            : QStringLiteral("그것을 다른 곳으로 옮기거나 지우");
}

} // namespace

QString ConfigProblem::message() const
{
    // What happens to the records meanwhile depends on records_kept alone; it is the same sentence
    // whether the file is broken or is no file at all.
    const QString meanwhile = records_kept
                                  ? QStringLiteral("고칠 때까지는 마지막으로 읽은 설정의 폴더에 기록합니다.")
                                  : QStringLiteral("고칠 때까지 작업 기록을 남기지 않습니다.");
    // The two cases end differently for the user: text that cannot be read is picked up again once
    // it is mended, while a folder or device in the file's place needs a restart that creates a
    // new file.
    const QString todo =
        notAFile(problem)
            ? moveAside(problem) + QStringLiteral("세요. Quillorbit을 다시 시작하면 기본 설정으로 config.yaml을 새로 "
                                                  "만듭니다(보관해 둔 config.yaml이 있으면 그 자리에 두세요). ")
            : QStringLiteral("메모장 등으로 %1하면 곧바로 다시 읽습니다. ").arg(yaml::edit_remedy(problem, line));
    return yaml::unreadable_file_message(QStringLiteral("config.yaml"), problem, line, todo + meanwhile + configFileNamed(path));
}

QString ConfigProblem::not_saved_message() const
{
    // A line of 0 means that no single line is to blame, as for a file whose top level is no
    // mapping, so the number is left out.
    const QString where = line > 0 ? QStringLiteral("config.yaml 파일의 %1번째 줄을 읽을 수 없어 저장하지 않았습니다")
                                         .arg(line)
                                   : QStringLiteral("config.yaml 파일을 읽을 수 없어 저장하지 않았습니다");
    const QString todo = notAFile(problem)
                             ? moveAside(problem) + QStringLiteral("고 Quillorbit을 다시 시작한 뒤 다시 시도하세요.")
                             : QStringLiteral("메모장 등으로 %1한 뒤 다시 시도하세요.").arg(yaml::edit_remedy(problem, line));
    return where + QStringLiteral(": ") + yaml::problem_words(problem) + QStringLiteral(". ") + todo
           + configFileNamed(path);
}

QString ConfigProblem::short_message() const
{
    // Joins three parts: where the problem is, what happens to the records, and the remedy. The
    // second part starts with its own space because the first ends in a connecting verb form.
    return (line > 0 ? QStringLiteral("config.yaml 파일의 %1번째 줄을 읽을 수 없어").arg(line)
                     : QStringLiteral("config.yaml 파일을 읽을 수 없어"))
           + (records_kept ? QStringLiteral(" 마지막으로 읽은 설정대로 기록합니다.")
                           : QStringLiteral(" 기록을 남기지 않습니다."))
           + (notAFile(problem) ? QStringLiteral(" ") + yaml::problem_words(problem) + QStringLiteral(". ")
                                      + moveAside(problem) + QStringLiteral("세요.")
                                : QStringLiteral(" %1하세요.").arg(yaml::edit_remedy(problem, line)));
}

QString ConfigProblem::records_not_kept_message() const
{
    const QString where = line > 0 ? QStringLiteral("config.yaml 파일의 %1번째 줄을 읽을 수 없어").arg(line)
                                   : QStringLiteral("config.yaml 파일을 읽을 수 없어");
    // A broken text is promised to take effect from the next job; for something that is no file,
    // the restart is part of the remedy.
    const QString todo = notAFile(problem)
                             ? moveAside(problem) + QStringLiteral("고 Quillorbit을 다시 시작하세요.")
                             : QStringLiteral("%1하면 다음 작업부터 다시 남깁니다.").arg(yaml::edit_remedy(problem, line));
    return where + QStringLiteral(" 이 결과를 작업 기록에 남기지 않았습니다(") + yaml::problem_words(problem)
           + QStringLiteral("). ") + todo;
}

// ---- lock ---------------------------------------------------------------------

ConfigWriteLock::ConfigWriteLock(const QString& targetPath, int timeoutMs) : m_guard(writerMutex())
{
    // A writer nested in another on the same thread (the model setter calling
    // the model writer) already holds the file lock.
    if (g_lockDepth++ > 0)
        return;
    // The lock lives in a hidden neighbour of the target: config.yaml is guarded by
    // .config.yaml.lock. The target itself could not carry the lock, since each save puts a new
    // file in its place and a lock on the old one would then guard nothing.
    const QFileInfo info(targetPath);
    const QString lockPath = info.absoluteDir().filePath(QLatin1Char('.') + info.fileName() + QStringLiteral(".lock"));
    const QByteArray lockName = QFile::encodeName(lockPath);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // O_NOFOLLOW refuses a symbolic link at the lock's name, and O_CLOEXEC keeps a started
        // program from inheriting the descriptor, which would hold the lock for as long as that
        // program ran.
        m_fd = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            // Taken at once, because building the message below may change errno. A refused link
            // (ELOOP) is passed on as EACCES, so callers see a plain permission failure.
            const int err = errno;
            // The destructor does not run for a constructor that throws, so the depth is lowered
            // by hand. Left raised, the next lock on this thread would take itself for nested and
            // skip the file lock.
            --g_lockDepth;
            throw SettingsWriteError(
                QStringLiteral("설정 폴더에 쓸 수 없습니다. 폴더의 쓰기 권한과 디스크 공간을 확인하세요 (%1)")
                    .arg(QDir::toNativeSeparators(info.absolutePath())),
                err == ELOOP ? EACCES : err);
        }
        // Writers hold the lock for milliseconds: poll briefly until the limit.
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            // Only a lock held elsewhere or a signal is worth another try; any other error gives
            // up at once. The timer is started once for the whole constructor, so reopening the
            // lock file does not restart the limit.
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited.elapsed() >= timeoutMs) {
                ::close(m_fd);
                m_fd = -1;
                --g_lockDepth;
                throw SettingsWriteError(QStringLiteral("다른 창에서 설정을 저장하는 중입니다. 잠시 후 다시 시도하세요."));
            }
            QThread::msleep(5);
        }
        // The lock counts only on the file that is still at the path (a
        // holder that removes its lock file on release leaves ours orphaned).
        struct stat held {};
        struct stat named {};
        // Device and inode together identify a file. If they differ, the lock file was removed or
        // replaced between open and flock, another writer may already hold the new one, and the
        // loop starts again from open.
        if (::fstat(m_fd, &held) == 0 && ::stat(lockName.constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_lockName = lockName;
            return;
        }
        ::close(m_fd);
        m_fd = -1;
    }
}

ConfigWriteLock::~ConfigWriteLock()
{
    if (m_fd >= 0) {
        // Removed while still held, so that nothing is left beside the
        // settings; a waiter holding the removed file sees that and retries.
        ::unlink(m_lockName.constData());
        ::close(m_fd); // closing the only descriptor releases the flock
    }
    // Lowered for nested locks too, matching the increment in the constructor. The body runs
    // before the members are destroyed, so m_guard still protects the counter at this point.
    --g_lockDepth;
}

// ---- lines ------------------------------------------------------------------

QByteArray ConfigText::newline() const
{
    // The first line that has a break decides for the whole file, so a file with mixed ends gets
    // new lines in the style of its top. A text without any break gives LF.
    for (const QByteArray& line : lines) {
        const QByteArray br = line_break_of(line);
        if (!br.isEmpty())
            return br;
    }
    return QByteArrayLiteral("\n");
}

QByteArray ConfigText::join() const
{
    // The exact reverse of split_config_text(): lines keep their own breaks, so unedited text
    // comes back byte for byte.
    QByteArray out = bom;
    for (const QByteArray& line : lines)
        out += line;
    return out;
}

ConfigText split_config_text(const QByteArray& bytes)
{
    // Every line keeps its break, and CRLF, LF and a lone CR each count as one. "a: 1\r\nb: 2"
    // becomes "a: 1\r\n" and "b: 2". Empty input gives no lines but still counts as an existing
    // file.
    ConfigText text;
    text.existed = true;
    qsizetype pos = 0;
    if (bytes.startsWith(kBom)) {
        text.bom = kBom;
        pos = kBom.size();
    }
    const qsizetype n = bytes.size();
    qsizetype start = pos;
    while (pos < n) {
        const char c = bytes.at(pos);
        if (c == '\n' || c == '\r') {
            qsizetype end = pos + 1;
            if (c == '\r' && end < n && bytes.at(end) == '\n')
                ++end;
            text.lines.append(bytes.mid(start, end - start));
            // The next line starts right behind the whole break, so the LF of a CRLF is not seen a
            // second time as an empty line.
            start = pos = end;
        } else {
            ++pos;
        }
    }
    if (start < n)
        text.lines.append(bytes.mid(start));
    return text;
}

std::optional<ConfigStamp> config_stamp(const QString& path)
{
    // stat() follows a symbolic link, so the stamp describes the file the path leads to. Any
    // failure, not just a missing file, gives nothing.
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0)
        return std::nullopt;
    // Both times are whole nanoseconds, so 5 s and 20 ns read 5000000020 and two saves within one
    // second can still be told apart. The change time also catches an edit whose modification time
    // was set back afterwards.
    return ConfigStamp{encoded,
                       st.st_dev,
                       st.st_ino,
                       st.st_size,
                       qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

ConfigText read_config_text(const QString& path, bool missingOk)
{
    // The version read is known only when nothing changed it during the read.
    const std::optional<ConfigStamp> before = config_stamp(path);
    QFile file(path);
    if (!file.exists()) {
        if (missingOk)
            return ConfigText {};
        throw SettingsWriteError(QStringLiteral("config.yaml 파일이 없습니다 (%1)").arg(QDir::toNativeSeparators(path)),
                                 ENOENT);
    }
    QByteArray bytes;
    try {
        bytes = yaml::read_file(path);
    } catch (const durable::ReadError& e) {
        throw SettingsWriteError(QStringLiteral("config.yaml을 읽을 수 없습니다 (%1): %2")
                                     .arg(QDir::toNativeSeparators(path), e.message()),
                                 e.errnoValue());
    }
    ConfigText text = split_config_text(bytes);
    // The stamp before, the stamp after and the number of bytes read must agree. Without a stamp
    // the text is still usable, but the parse_after_ functions decline it and set_block_text()
    // parses the whole text.
    if (before && before->size == bytes.size() && config_stamp(path) == before)
        text.stamp = before;
    return text;
}

QByteArray line_break_of(const QByteArray& line)
{
    // CRLF has to be tested first: it also ends with LF, and the CR would otherwise remain as part
    // of the content.
    if (line.endsWith("\r\n"))
        return QByteArrayLiteral("\r\n");
    if (line.endsWith('\n'))
        return QByteArrayLiteral("\n");
    if (line.endsWith('\r'))
        return QByteArrayLiteral("\r");
    return {};
}

QByteArray without_break(const QByteArray& line)
{
    return line.first(line.size() - line_break_of(line).size());
}

bool is_top_level_key_line(const QByteArray& line, const QByteArray& key)
{
    // The key must stand unquoted at column 0, with nothing but blanks before its colon. For the
    // key "api", "api:" and "api :" match, while "api_x:" and an indented "  api:" do not.
    if (key.isEmpty() || !line.startsWith(key))
        return false;
    qsizetype i = key.size();
    while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
        ++i;
    return i < line.size() && line.at(i) == ':';
}

qsizetype value_end(const QList<QByteArray>& lines, qsizetype keyLine)
{
    // Gives the index behind the last line of the value. A bad index gives the one after it, so a
    // caller's loop still moves forward.
    if (keyLine < 0 || keyLine >= lines.size())
        return keyLine + 1;
    const QByteArray key = without_break(lines.at(keyLine));
    // Cut at the first colon, which is the key's own as long as the line passed
    // is_top_level_key_line().
    const QByteArray rest = key.mid(key.indexOf(':') + 1).trimmed();
    // Only a key with nothing after its colon takes "- " items at column 0 as its value.
    const bool header = rest.isEmpty() || rest.startsWith('#');
    qsizetype end = keyLine + 1;
    for (qsizetype i = keyLine + 1; i < lines.size(); ++i) {
        const QByteArray line = without_break(lines.at(i));
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const bool indented = line.startsWith(' ') || line.startsWith('\t');
        const bool item = header && (line == "-" || line.startsWith("- ") || line.startsWith("-\t"));
        if (!indented && !item)
            break;
        // Only lines with content move the end, so blank lines and comments below a value stay
        // with what follows. For "a:", "  - x", "", "# note", "b: 1" the result is 2, and the note
        // is kept when a is replaced.
        end = i + 1;
    }
    return end;
}

// ---- values -------------------------------------------------------------------

QByteArray yaml_quoted(const QString& text)
{
    // Line breaks are written as escapes, so the result always fits on one line, which the
    // line-wise editing relies on. Other printable characters, Hangul among them, stay readable as
    // UTF-8, unlike in ascii_quoted().
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char32_t cp : text.toUcs4()) {
        // continue belongs to the surrounding loop: a character with a short escape is finished
        // here and skips the range checks below, while break goes on to them.
        switch (cp) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case 0: out += "\\0"; continue;
        case 0x85: out += "\\N"; continue;     // next line: a line break inside YAML text
        case 0x2028: out += "\\L"; continue;   // line separator
        case 0x2029: out += "\\P"; continue;   // paragraph separator
        default: break;
        }
        // Control characters without a short escape, DEL included, take two hex digits: U+0001
        // becomes \x01.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += hexEscape("\\x", cp, 2);
        } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
            out += hexEscape("\\u", cp, 4); // not printable for libyaml
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            appendUtf8(out, 0xFFFD); // a lone surrogate has no YAML form
        } else if (cp > 0x10FFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, cp);
        }
    }
    out += '"';
    return out;
}

QByteArray ascii_quoted(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char32_t cp : text.toUcs4()) {
        switch (cp) {
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (cp >= 0x20 && cp < 0x7F)
            out += static_cast<char>(cp);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            out += "\\uFFFD"; // a lone surrogate has no text form
        else if (cp <= 0xFFFF)
            out += hexEscape("\\u", cp, 4);
        else if (cp <= 0x10FFFF)
            out += hexEscape("\\U", cp, 8);
        else
            out += "\\uFFFD";
    }
    out += '"';
    return out;
}

QByteArray yaml_quoted(const std::string& utf8)
{
    return yaml_quoted(QString::fromStdString(utf8));
}

QByteArray yaml_inline(const Json& value)
{
    // Writes any value in flow form on a single line, calling itself for the members, so that a
    // whole list or mapping can follow "key: ".
    switch (value.type()) {
    case Json::value_t::null: return QByteArrayLiteral("null");
    case Json::value_t::boolean: return value.get<bool>() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case Json::value_t::number_integer: return QByteArray::number(value.get<qint64>());
    // Kept apart from signed integers: a number above the qint64 range would come out negative if
    // read as one.
    case Json::value_t::number_unsigned: return QByteArray::number(value.get<quint64>());
    case Json::value_t::number_float: {
        const double d = value.get<double>();
        // The number formatter is not asked for these, since YAML has its own words for them.
        if (std::isnan(d))
            return QByteArrayLiteral(".nan");
        if (std::isinf(d))
            return d > 0 ? QByteArrayLiteral(".inf") : QByteArrayLiteral("-.inf");
        return QByteArray::fromStdString(json::formatDouble(d));
    }
    case Json::value_t::string: return yaml_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        QByteArray out("[");
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += yaml_inline(item);
        }
        return out + ']';
    }
    case Json::value_t::object: {
        QByteArray out("{");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            // Keys inside a flow mapping are always quoted, so one that looks like a number or a
            // boolean stays text.
            out += yaml_quoted(it.key()) + ": " + yaml_inline(it.value());
        }
        return out + '}';
    }
    default: return QByteArrayLiteral("null");
    }
}

// ---- replace --------------------------------------------------------------------

namespace {

// Writes and gives the new file's status just before the swap (zeroed when unknown).
struct stat writeConfigFile(const QString& path, const QByteArray& bytes)
{
    const QString shown = QDir::toNativeSeparators(path);
    // An optional lets the writer outlive the first try block, so that failing to create the
    // temporary file and failing to fill it can give different advice.
    std::optional<durable::Writer> file;
    try {
        file.emplace(path);
    } catch (const durable::WriteError& e) {
        throw SettingsWriteError(
            QStringLiteral("설정 폴더에 임시 파일을 만들 수 없습니다. 폴더의 쓰기 권한과 디스크 공간을 확인하세요 (%1): %2")
                .arg(shown, durable::cause_text(e.errnoValue())),
            e.errnoValue());
    }
    // Starts zeroed, so an inode of 0 tells replace_config_file() that the status is unknown.
    struct stat written {};
    try {
        file->write(bytes);
        file->commit(&written);
    } catch (const durable::WriteError& e) {
        throw SettingsWriteError(
            QStringLiteral("설정 파일을 끝까지 쓰지 못했습니다. 디스크 공간을 확인하세요 (%1): %2")
                .arg(shown, durable::cause_text(e.errnoValue())),
            e.errnoValue());
    }
    return written;
}

// The value of a one-line entry as the writers write it: a double-quoted
// scalar or a plain word (no anchor, tag, alias or collection).
bool simpleValue(const QByteArray& line)
{
    // "ctrl+c" in double quotes or a bare word such as true or 0.5 passes. An empty value, &name
    // x, [1] or a word followed by a comment does not, because blanks, brackets and & are outside
    // the allowed characters.
    const QByteArray value = without_break(line).mid(line.indexOf(':') + 1).trimmed();
    if (value.startsWith('"'))
        return value.endsWith('"') && value.size() >= 2;
    return !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '+';
    });
}

} // namespace

bool plain_line_breaks(const QByteArray& bytes)
{
    // These are the UTF-8 bytes of U+0085, U+2028 and U+2029. A YAML reader may count them as line
    // breaks while split_config_text() does not, and then the line numbers of the parse index
    // would no longer match the indexes in ConfigText.
    return !bytes.contains("\xC2\x85") && !bytes.contains("\xE2\x80\xA8") && !bytes.contains("\xE2\x80\xA9");
}

void replace_config_file(const QString& path, const QByteArray& bytes)
{
    writeConfigFile(path, bytes);
}

void replace_config_file(const QString& path, const QByteArray& bytes, ParsedConfig parsed)
{
    // The parse handed in must be that of exactly these bytes, since it is remembered as the
    // content of the new version.
    const struct stat written = writeConfigFile(path, bytes);
    // The file in place must be the one just written: the same inode, size
    // and modification time (the swap changes only its change time).
    const std::optional<ConfigStamp> now = config_stamp(path);
    // A mismatch means that something else touched the path after the swap. The save itself has
    // been made; only the parse is not remembered, so a later reader does not get a tree that
    // belongs to another version.
    if (!now || written.st_ino == 0 || now->device != written.st_dev || now->inode != written.st_ino ||
        now->size != bytes.size() || now->size != written.st_size ||
        now->modifiedNs != qint64(written.st_mtim.tv_sec) * 1000000000 + written.st_mtim.tv_nsec)
        return;
    remember_config_version(*now, std::move(parsed));
}

namespace {

// Under the ConfigWriteLock, so no writer's new file is replaced; a link to
// nothing in the file's place goes first, so nothing lands where it points.
bool createConfig(const QString& path, const QByteArray& bytes, const QString& release)
{
    // Both callers have looked for the file without the lock, so the test is made again under it:
    // another writer may have created the file in between. True means that this call wrote it.
    ConfigWriteLock lock(path);
    const QFileInfo target(path);
    if (target.exists())
        return false;
    // exists() follows links, so a link reaching this line points to nothing.
    if (target.isSymLink())
        QFile::remove(path);
    writeConfigFile(path, bytes);
    if (release.isEmpty())
        return true;
    // The shipped file's permissions, but ours to edit, and its times.
    QFile::setPermissions(path, QFile::permissions(release) | QFileDevice::WriteOwner);
    // Setting permissions and times is a best effort: the new file stands even if either fails.
    struct stat st {};
    if (::stat(QFile::encodeName(release).constData(), &st) == 0) {
        struct utimbuf times {st.st_atime, st.st_mtime};
        ::utime(QFile::encodeName(path).constData(), &times);
    }
    return true;
}

} // namespace

bool create_config_file(const QString& path, const QByteArray& bytes)
{
    // The usual case, without taking the lock.
    if (QFileInfo::exists(path))
        return false;
    return createConfig(path, bytes, {});
}

bool seed_config_file(const QString& path, const QString& release)
{
    if (QFileInfo::exists(path))
        return false;
    // The shipped file is read before the lock is taken, so a failure to read it leaves the
    // target's place untouched.
    QByteArray bytes;
    try {
        bytes = yaml::read_file(release);
    } catch (const durable::ReadError& e) {
        throw SettingsWriteError(e.message(), e.errnoValue());
    }
    return createConfig(path, bytes, release);
}

std::optional<ParsedConfig> parse_after_line_edits(const ConfigText& edited, const QList<qsizetype>& lines)
{
    // Patches the parse held for the version read instead of parsing the whole text again. The
    // caller must list every line it changed and must not have added or removed any, or the index
    // would point at the wrong entries. Nothing as the result means the whole text has to be
    // parsed.
    if (!edited.stamp || lines.isEmpty())
        return std::nullopt;
    std::optional<ParsedConfig> parsed = take_parsed_config_version(*edited.stamp);
    if (!parsed || !parsed->plainBreaks || !parsed->tree.is_object())
        return std::nullopt;
    const auto& entries = parsed->index.entries;
    for (qsizetype line : lines) {
        if (line < 0 || line >= edited.lines.size())
            return std::nullopt;
        // The entries are sorted by line, so the search finds the entry that starts exactly here.
        // A line in the middle of a longer value is no start and is refused, as is an entry
        // spanning several lines.
        const auto entry = std::lower_bound(entries.begin(), entries.end(), line,
                                            [](const yaml::TopLevelEntry& e, qsizetype l) { return e.line < l; });
        if (entry == entries.end() || entry->line != line || !entry->oneLine)
            return std::nullopt;
        const QByteArray& text = edited.lines.at(line);
        if (!plain_line_breaks(text))
            return std::nullopt;
        // The new line alone must be one entry of the same key.
        Json alone;
        try {
            alone = yaml::load(without_break(text));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // A changed key, a second entry or a value simpleValue() does not know would have effects
        // beyond this one line, so the whole parse has to decide.
        if (!alone.is_object() || alone.size() != 1 || !alone.contains(entry->key) || !simpleValue(text))
            return std::nullopt;
        // The reader lets the last entry of a key win.
        const bool last = std::none_of(entry + 1, entries.end(), [&](const yaml::TopLevelEntry& e) { return e.key == entry->key; });
        if (last)
            parsed->tree[entry->key] = alone[entry->key];
    }
    return parsed;
}

std::optional<ParsedConfig> parse_after_block_edit(const ConfigText& edited, qsizetype line)
{
    // Like parse_after_line_edits(), but for one line inside a block: only that top-level entry is
    // parsed again and put into the held tree. The number of lines must be unchanged.
    if (!edited.stamp || line < 0 || line >= edited.lines.size())
        return std::nullopt;
    std::optional<ParsedConfig> parsed = take_parsed_config_version(*edited.stamp);
    if (!parsed || !parsed->plainBreaks || !parsed->tree.is_object())
        return std::nullopt;
    const auto& entries = parsed->index.entries;
    // The entry the line belongs to, and where the next one starts.
    const auto next = std::upper_bound(entries.begin(), entries.end(), line,
                                       [](qsizetype l, const yaml::TopLevelEntry& e) { return l < e.line; });
    // The line stands above the first entry, so it belongs to none.
    if (next == entries.begin())
        return std::nullopt;
    const auto entry = next - 1;
    // A changed head line may have a different key, and a later entry with the same key would win
    // over this one, so neither can be patched in.
    if (entry->oneLine || entry->line == line ||
        std::any_of(next, entries.end(), [&](const yaml::TopLevelEntry& e) { return e.key == entry->key; }))
        return std::nullopt;
    const qsizetype end = next == entries.end() ? edited.lines.size() : next->line;
    QByteArray block;
    for (qsizetype i = entry->line; i < end; ++i)
        block += edited.lines.at(i);
    // An anchor here may be named elsewhere: only the whole text says what that reads as.
    if (!plain_line_breaks(block) || block.contains('&'))
        return std::nullopt;
    Json alone;
    try {
        alone = yaml::load(block);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!alone.is_object() || alone.size() != 1 || !alone.contains(entry->key))
        return std::nullopt;
    // The index needs no update, because a line replaced in place leaves every entry at its old
    // line.
    parsed->tree[entry->key] = std::move(alone[entry->key]);
    return parsed;
}

namespace {

QByteArray lineFor(const Change& change)
{
    // The key's name is written as it stands in the key table, so this suits top-level keys; a
    // nested one such as api.model goes through set_block_text().
    const QByteArray literal = std::holds_alternative<bool>(change.value)
                                   ? QByteArray(std::get<bool>(change.value) ? "true" : "false")
                                   : ascii_quoted(std::get<QString>(change.value));
    return QByteArray(key_info(change.key).name) + ": " + literal;
}

// The text with every line of the key replaced, or the line appended, every line end LF.
QByteArray withLine(const QByteArray& text, const QByteArray& key, const QByteArray& line)
{
    const ConfigText split = split_config_text(text);
    QByteArray out = split.bom;
    bool matched = false;
    for (qsizetype i = 0; i < split.lines.size(); ++i) {
        const QByteArray& existing = split.lines.at(i);
        if (is_top_level_key_line(existing, key)) {
            out += line + '\n';
            matched = true;
            // The old value's own lines below it go with it.
            i = value_end(split.lines, i) - 1;
        } else {
            out += without_break(existing) + '\n';
        }
    }
    if (!split.lines.isEmpty() && line_break_of(split.lines.last()).isEmpty())
        out.chop(1); // the last line had no break of its own
    if (matched)
        return out;
    // Blank lines at the end are dropped before appending, so the new entry follows the last line
    // directly.
    while (out.endsWith('\n') || out.endsWith('\r'))
        out.chop(1);
    return out + '\n' + line + '\n';
}

QByteArray toLf(const ConfigText& text)
{
    // A last line without a break stays without one, so a file that already uses LF comes out
    // unchanged.
    QByteArray out = text.bom;
    for (const QByteArray& line : text.lines)
        out += without_break(line) + (line_break_of(line).isEmpty() ? "" : "\n");
    return out;
}

} // namespace

bool set(const QString& path, const ConfigText& original, const Changes& changes)
{
    // Takes no lock itself: the caller must hold a ConfigWriteLock from before reading the
    // original until this returns, or another writer's save could be overwritten.
    QByteArray text = toLf(original);
    for (const Change& change : changes)
        text = withLine(text, QByteArray(key_info(change.key).name), lineFor(change));
    // Throws before anything is written if the edited text cannot be parsed.
    const Json check = parse_config_edit(path, text).tree;
    // Each value is read back from the new text, and a mismatch gives false with the file
    // untouched. Two changes of one key to different values end this way, since the second
    // replaces the line of the first.
    for (const Change& change : changes) {
        const auto it = check.find(key_info(change.key).name);
        if (it == check.end() || *it != to_json(change.value))
            return false;
    }
    // Compared with the original bytes, so a file with CRLF ends is rewritten with LF even when no
    // value changed, while a text with no difference keeps its file and still counts as success.
    if (text != original.join())
        replace_config_file(path, text);
    return true;
}

namespace {

// The key, optional blanks, a colon, then nothing but blanks or a comment:
// the head of a block mapping. A comment after the colon still opens a block.
bool isBlockHeader(const QByteArray& line, const QByteArray& block)
{
    const QByteArray content = without_break(line);
    if (!is_top_level_key_line(content, block))
        return false;
    const QByteArray rest = content.mid(content.indexOf(':') + 1);
    const QByteArray trimmed = rest.trimmed();
    if (trimmed.isEmpty())
        return true;
    // YAML begins a comment only after a blank: "api: # note" opens a block, "api:#x" does not.
    return trimmed.startsWith('#') && (rest.startsWith(' ') || rest.startsWith('\t'));
}

qsizetype indentOf(const QByteArray& line)
{
    // A tab counts as one character like a space, so the result is a number of bytes to cut off
    // and not a column on screen.
    qsizetype i = 0;
    while (i < line.size() && (line.at(i) == ' ' || line.at(i) == '\t'))
        ++i;
    return i;
}

bool isBlankLine(const QByteArray& line) { return without_break(line).trimmed().isEmpty(); }

// A line of the block that belongs to it: not blank and not a comment.
bool isContentLine(const QByteArray& line)
{
    const QByteArray content = without_break(line);
    const qsizetype indent = indentOf(content);
    return indent < content.size() && content.at(indent) != '#';
}

bool isChildKeyLine(const QByteArray& line, qsizetype indent, const QByteArray& key)
{
    // The exact indent keeps a key of the same name in a nested mapping out: with an indent of 2,
    // a model line indented by 4 belongs to something deeper.
    if (indentOf(line) != indent || indent == 0)
        return false;
    return is_top_level_key_line(line.mid(indent), key);
}

QByteArray plainOrQuotedKey(const std::string& key)
{
    // Allowed characters alone are not enough. 12 consists of them but would read back as a
    // number, so a key that does not resolve to text is quoted.
    const Json typed = yaml::resolvePlainScalar(key);
    bool plain = typed.is_string() && !key.empty();
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            plain = false;
    }
    return plain ? QByteArray::fromStdString(key) : yaml_quoted(key);
}

} // namespace

bool set_block_text(const QString& path, Key key, const QString& text)
{
    // Only nested names are accepted: "api.model" splits at its first dot into block api and child
    // model, and a name without a dot throws. False means that the new text did not read back as
    // asked and the file was left alone.
    const QByteArray name(key_info(key).name);
    const qsizetype dot = name.indexOf('.');
    if (dot <= 0)
        throw InvalidValueError(QStringLiteral("설정 값 목록이 올바르지 않습니다."));
    const QByteArray block = name.left(dot);
    const QByteArray child = name.mid(dot + 1);
    const QByteArray entry = child + ": " + yaml_quoted(text);

    // Taken before the read and held until the replacement, so no other writer's save can fall
    // between the two and be lost.
    ConfigWriteLock lock(path);
    ConfigText config = read_config_text(path, /*missingOk=*/false);
    const QByteArray nl = config.newline();
    auto& lines = config.lines;

    // The reader lets the last top-level block win, so that is the one to edit.
    qsizetype blockLine = -1;
    qsizetype editedLine = -1; // the one line replaced in place, if that is all
    // Searched from the end so that the first hit is the last block.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (is_top_level_key_line(lines.at(i), block)) {
            blockLine = i;
            break;
        }
    }

    // Needed before anything is added at the end: without a break, the new line would run into the
    // last one.
    auto endLastLine = [&] {
        if (!lines.isEmpty() && line_break_of(lines.last()).isEmpty())
            lines.last() += nl;
    };

    if (blockLine < 0) {
        endLastLine();
        lines.append(block + ':' + nl);
        lines.append("  " + entry + nl);
    } else if (!isBlockHeader(lines.at(blockLine), block)) {
        // A one-line form (`api: {…}`) cannot take a line of its own; a block
        // appended after it wins. It carries the other entries so a change of
        // one never resets the rest (the time-out, the thinking levels).
        Json current;
        // A failed parse is ignored here, because the edited text is checked as a whole below
        // before anything is written.
        try {
            const Json parsed = yaml::load(config.join());
            if (parsed.is_object() && parsed.contains(block.toStdString()) && parsed[block.toStdString()].is_object())
                current = parsed[block.toStdString()];
        } catch (const std::exception&) {
        }
        endLastLine();
        // The old line stays above the new block. "api: {model: a, timeout_seconds: 30}" is
        // followed by api: with model set to the new text and timeout_seconds: 30 on lines of
        // their own.
        lines.append(block + ':' + nl);
        bool wrote = false;
        if (current.is_object()) {
            for (auto it = current.begin(); it != current.end(); ++it) {
                if (it.key() == child.toStdString()) {
                    lines.append("  " + entry + nl);
                    wrote = true;
                } else {
                    lines.append("  " + plainOrQuotedKey(it.key()) + ": " + yaml_inline(it.value()) + nl);
                }
            }
        }
        // Covers an old mapping without this key and an old value that was no mapping at all.
        if (!wrote)
            lines.append("  " + entry + nl);
    } else {
        // The block runs to the next line at column 0 that is neither blank
        // nor a comment.
        qsizetype end = blockLine + 1;
        while (end < lines.size()) {
            const QByteArray& line = lines.at(end);
            if (isBlankLine(line) || line.startsWith(' ') || line.startsWith('\t') || line.startsWith('#')) {
                ++end;
                continue;
            }
            break;
        }
        // The block's own keys sit at the indent of its first key; deeper
        // lines of the same key belong to nested mappings.
        qsizetype childIndent = -1;
        // The first indented content line sets the indent. Comments are passed over, since they
        // may be indented in any way.
        for (qsizetype i = blockLine + 1; i < end; ++i) {
            if (isContentLine(lines.at(i)) && indentOf(lines.at(i)) > 0) {
                childIndent = indentOf(lines.at(i));
                break;
            }
        }
        qsizetype keyLine = -1;
        if (childIndent > 0) {
            // Walks upwards so that of several equal keys the last is edited, the one whose value
            // the reader keeps.
            for (qsizetype i = end - 1; i > blockLine; --i) {
                if (isChildKeyLine(lines.at(i), childIndent, child)) {
                    keyLine = i;
                    break;
                }
            }
        }
        if (keyLine >= 0) {
            QByteArray br = line_break_of(lines.at(keyLine));
            if (br.isEmpty())
                br = nl;
            // The indent and the line break are kept; the rest of the old line, a comment behind
            // the value included, is replaced.
            lines[keyLine] = lines.at(keyLine).left(childIndent) + entry + br;
            editedLine = keyLine;
        } else {
            // Same indent as the block's keys, so the new line joins the mapping.
            QByteArray lead = QByteArrayLiteral("  ");
            if (childIndent > 0) {
                for (qsizetype i = blockLine + 1; i < end; ++i) {
                    if (isContentLine(lines.at(i))) {
                        // Copies the actual leading characters, so a block indented differently
                        // from the default two spaces gets a matching line.
                        lead = lines.at(i).left(childIndent);
                        break;
                    }
                }
            }
            // Only the last line of the file can lack a break, so this matters just when the block
            // reaches the end.
            if (end == lines.size())
                endLastLine();
            // The end also covers blank lines and column 0 comments behind the block, so the new
            // key lands below them, directly before the next top-level entry.
            lines.insert(end, lead + entry + nl);
        }
    }

    const QByteArray bytes = config.join();
    // A line changed in place is checked against the parse of the version
    // read; anything else is parsed whole.
    std::optional<ParsedConfig> held = editedLine >= 0 ? parse_after_block_edit(config, editedLine) : std::nullopt;
    ParsedConfig parsed = held ? std::move(*held) : parse_config_edit(path, bytes);
    const Json& check = parsed.tree;
    const auto written = check.find(block.toStdString());
    // The read-back compares the text as stored, not merely that the key exists, and nothing has
    // been written so far.
    if (written == check.end() || !written->is_object() || !written->contains(child.toStdString()) ||
        (*written)[child.toStdString()] != Json(text.toStdString()))
        return false;
    // Moves the tree away, so check and written must not be used after this line.
    replace_config_file(path, bytes, std::move(parsed));
    return true;
}

ParsedConfig parse_config_edit(const QString& path, const QByteArray& edited)
{
    try {
        return parse_config_with_index(edited);
    } catch (const SettingsWriteError&) {
        // A file already broken is told by its own line, not by one of the
        // edit; the caller's lock keeps the file as it was read.
        parse_config_with_index(read_config_text(path, /*missingOk=*/true).join());
        // Reached only when the file on disk parses, so the failure does come from the edit and
        // its own error is the right one to report.
        throw;
    }
}

Json parse_config_for_check(const QByteArray& bytes)
{
    return parse_config_with_index(bytes).tree;
}

ParsedConfig parse_config_with_index(const QByteArray& bytes)
{
    ParsedConfig result;
    // A reference into the result, so the changes below are part of what is returned.
    Json& parsed = result.tree;
    try {
        parsed = yaml::load(bytes, result.index);
    } catch (const yaml::YamlError& e) {
        // Turned into a SettingsWriteError, the type parse_config_edit() catches, with the user's
        // message already in it. No path is known here, so the message names none.
        throw SettingsWriteError(ConfigProblem{e.problem(), e.line(), {}}.not_saved_message());
    }
    // An empty file, or one with nothing but comments, reads as null and counts as a mapping
    // without entries. A list or a single word at the top level is refused below.
    if (parsed.is_null())
        parsed = Json::object();
    if (!parsed.is_object())
        throw SettingsWriteError(ConfigProblem{yaml::Problem::NotMapping, 0, {}}.not_saved_message());
    // Kept with the parse, because the parse_after_ functions may trust the index's line numbers
    // only when this holds.
    result.plainBreaks = plain_line_breaks(bytes);
    return result;
}

} // namespace qo::settings
