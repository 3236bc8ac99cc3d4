/*
 * Collects what a thread does during one assistant run and appends it, record by record, to that
 * run's log. The outermost RunScope decides whether texts are kept, prunes old folders, builds the
 * PromptTrace and puts it in t_active, where inner scopes, note() and error() find it. Records go
 * through PromptTrace::event, which creates the folder at the first one and writes nothing more
 * after a failed write. One mutex per trace guards its counters and flags, and a separate one
 * guards the replaceable content test.
 */
#include "core/assistant/prompt_trace.h"

#include "base/durable_file.h"
#include "core/member/member_access.h"
#include "core/assistant/prompt_assistant.h"
#include "utils/paths.h"
#include "utils/storage_policy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>
#include <cmath>
#include <unistd.h>

namespace qo::assistant::trace {

namespace {

// Set by the outermost RunScope and put back by its destructor, so scopes have to end on the
// thread that opened them, innermost first.
thread_local std::shared_ptr<PromptTrace> t_active;

// Guards contentTest(); both are function-local statics, so they exist at first use whatever the
// order of static initialisation.
std::mutex& testLock()
{
    static std::mutex lock;
    return lock;
}
ContentTest& contentTest()
{
    static ContentTest test;
    return test;
}

// An administrator passes at once. A failing account look-up only counts as "not an
// administrator", so the storage setting still decides.
bool defaultContentTest()
{
    bool administrator = false;
    try {
        administrator = account::is_administrator(
            Json{{"allowed", true}, {"status", account::MemberClient::kept_access_status().toStdString()}});
    } catch (...) {
        administrator = false;
    }
    if (administrator)
        return true;
    try {
        return storage::storage_allowed();
    } catch (...) {
        return false;
    }
}

json::DumpOptions lineOptions()
{
    json::DumpOptions options = json::compact(false);
    options.itemSeparator = ", ";
    options.keySeparator = ": ";
    return options;
}

QString localStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

// No group or other bits: the folder is closed to other accounts from the moment mkdir creates it.
const QFile::Permissions kOwnerDir =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;

bool ensureRunFolder(const QString& directory)
{
    // The link test comes first because isDir() follows links and would accept one that points to
    // a folder.
    const QFileInfo info(directory);
    if (info.isSymLink())
        return false;
    if (info.isDir())
        return true;
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    // When mkdir fails because the folder has appeared in the meantime, the second test still
    // accepts it.
    return QDir().mkdir(directory, kOwnerDir) || QFileInfo(directory).isDir();
}

} // namespace

QString trace_root()
{
    // Read anew at each call, so a changed variable affects later runs; an open trace keeps the
    // root it was built with.
    const QString configured = qEnvironmentVariable(TRACE_DIR_ENV);
    if (!configured.isEmpty())
        return configured;
    return QDir(paths::get_base_dir()).filePath(QStringLiteral("logs/prompt-assistant"));
}

QString new_run_id()
{
    // The first six characters of a UUID come before its first dash, so all are hex digits. They
    // keep apart runs that start in the same millisecond.
    const QString random = QUuid::createUuid().toString(QUuid::WithoutBraces).left(6).toLower();
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) + QLatin1Char('-') + random;
}

bool is_run_id(const QString& name)
{
    static const QRegularExpression form(QStringLiteral("^\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{6}$"));
    return form.match(name).hasMatch();
}

qint64 chars(const Json& value)
{
    if (value.is_null())
        return 0;
    // toUcs4 counts a character outside the basic plane once, where QString::size() would count
    // its two surrogates.
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string&>()).toUcs4().size();
    try {
        return QString::fromStdString(json::dumps(value, json::compact(false))).toUcs4().size();
    } catch (...) {
        // NaN and the like: the size of its plain form.
        return QString::fromStdString(value.dump()).toUcs4().size();
    }
}

void prune(int keep)
{
    const QString root = trace_root();
    // A root that is itself a link is left alone, so nothing is deleted in the folder it points
    // to.
    const QFileInfo rootInfo(root);
    if (!rootInfo.isDir() || rootInfo.isSymLink())
        return;
    QStringList runs;
    for (const QFileInfo& entry : QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                                                           QDir::Name)) {
        // The name test keeps foreign folders under the root from being deleted.
        if (!entry.isSymLink() && is_run_id(entry.fileName()))
            runs << entry.fileName();
    }
    std::sort(runs.begin(), runs.end());
    // The sizes are signed, so fewer runs than `keep` gives a negative number that is raised to 0.
    // With 43 runs and keep 40, the three oldest go, indexes 0 to 2.
    const qsizetype remove = keep <= 0 ? runs.size() : std::max<qsizetype>(0, runs.size() - keep);
    for (qsizetype i = 0; i < remove; ++i) {
        const QString folder = QDir(root).filePath(runs[i]);
        QDir dir(folder);
        // Only the entries directly inside; a link is removed, never followed.
        for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            QFile::remove(dir.filePath(name));
        // rmdir takes only an empty folder, so a run that still holds a subfolder or an
        // undeletable file stays.
        QDir(root).rmdir(runs[i]);
    }
}

void set_content_test(ContentTest test)
{
    std::lock_guard guard(testLock());
    contentTest() = std::move(test);
}

bool content_allowed()
{
    // The test is copied under the lock and called outside it, so a slow test holds up nobody and
    // one that calls set_content_test() does not deadlock.
    ContentTest test;
    {
        std::lock_guard guard(testLock());
        test = contentTest();
    }
    try {
        return test ? test() : defaultContentTest();
    } catch (...) {
        return false;
    }
}

// Only works out the paths and starts the clock; nothing touches the disk until the first event.
PromptTrace::PromptTrace(const QString& kind, bool full, const QString& root)
    : m_kind(kind), m_full(full), m_id(new_run_id())
{
    m_root = root;
    m_directory = QDir(root).filePath(m_id);
    m_path = QDir(m_directory).filePath(QStringLiteral("trace.jsonl"));
    m_clock.start();
}

bool PromptTrace::failed() const
{
    std::lock_guard guard(m_lock);
    return m_failed;
}

int PromptTrace::calls() const
{
    std::lock_guard guard(m_lock);
    return m_calls;
}

void PromptTrace::event(const QString& kind, const Json& content, const Json& fields)
{
    {
        // An early way out that spares a failed trace the work of building the record. The flag is
        // tested again below, as another thread may fail in between.
        std::lock_guard guard(m_lock);
        if (m_failed)
            return;
    }
    Json record = Json::object();
    // Holds the first place in the record; the real number is filled in under the lock.
    record["seq"] = 0;
    // Nanoseconds are rounded to whole milliseconds and given in seconds: 1234567890 ns becomes
    // 1.235.
    record["elapsed"] = std::round(double(m_clock.nsecsElapsed()) / 1e6) / 1000.0;
    record["at"] = localStamp().toStdString();
    record["kind"] = kind.toStdString();
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            record[it.key()] = it.value();
    if (content.is_object())
        for (auto it = content.begin(); it != content.end(); ++it) {
            // The size is recorded even when the text itself is replaced by null.
            record[it.key() + "_chars"] = chars(it.value());
            record[it.key()] = m_full ? it.value() : Json();
        }

    std::lock_guard guard(m_lock);
    if (m_failed)
        return;
    // Numbered under the same lock as the write, so the numbers follow the order of the lines.
    // m_sequence advances only after a successful append.
    record["seq"] = m_sequence + 1;
    QByteArray line;
    try {
        line = json::dumpsBytes(record, lineOptions()) + '\n';
    } catch (...) {
        // A value JSON cannot hold: keep the record with its plain form.
        line = QByteArray::fromStdString(record.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n';
    }
    if (!ensureRunFolder(m_directory)) {
        m_failed = true;
        return;
    }
    // Owner-only, never through a link below the trace root.
    int fd = -1;
    try {
        fd = durable::open_for_append(m_path, durable::Place{m_root, true});
        durable::append_all(fd, line, m_path);
        ::close(fd);
    } catch (const std::exception&) {
        // fd is still -1 when opening failed, so only a descriptor that was really opened is
        // closed.
        if (fd >= 0)
            ::close(fd);
        m_failed = true;
        return;
    }
    ++m_sequence;
}

int PromptTrace::next_call()
{
    std::lock_guard guard(m_lock);
    return ++m_calls;
}

void PromptTrace::error(const QString& stage, const std::exception& failure, const Json& fields)
{
    Json record{{"stage", stage.toStdString()}, {"error_type", error_type(failure).toStdString()},
                {"error_code", nullptr}, {"request_id", nullptr}};
    const auto* assistantError = dynamic_cast<const PromptAssistantError*>(&failure);
    if (assistantError) {
        if (!assistantError->error_code().isEmpty())
            record["error_code"] = assistantError->error_code().toStdString();
        if (!assistantError->request_id().isEmpty())
            record["request_id"] = assistantError->request_id().toStdString();
    }
    // Merged last, so a caller's field replaces a standard one of the same name.
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            record[it.key()] = it.value();
    // The message is passed as content, not as a field, so a run without full content keeps only
    // its length.
    event(QStringLiteral("error"), Json{{"message", QString::fromUtf8(failure.what()).toStdString()}}, record);
    // Marked even if the write failed; RunScope::failed() relies on this to avoid a second record
    // of the same error.
    if (assistantError)
        assistantError->mark_recorded();
}

void PromptTrace::end(const Json& fields)
{
    {
        std::lock_guard guard(m_lock);
        if (m_ended)
            return;
        // Set before the record is written, so a second call adds nothing. The lock must be
        // released first, because calls() and event() take it again and it is not recursive.
        m_ended = true;
    }
    Json record{{"calls", calls()}};
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            record[it.key()] = it.value();
    event(QStringLiteral("run_end"), Json::object(), record);
}

std::shared_ptr<PromptTrace> current() { return t_active; }

void note(const QString& kind, const Json& content, const Json& fields)
{
    if (t_active)
        t_active->event(kind, content, fields);
}

void error(const QString& stage, const std::exception& failure, const Json& fields)
{
    if (t_active)
        t_active->error(stage, failure, fields);
}

QString error_type(const std::exception& failure)
{
    if (const auto* own = dynamic_cast<const Error*>(&failure))
        return QString::fromLatin1(own->typeName());
    return QStringLiteral("Exception");
}

RunScope::RunScope(const QString& kind, const Json& fields, const Json& content, std::optional<bool> full)
    : m_previous(t_active)
{
    // Joining leaves t_active alone and ignores `full`: the outermost scope has already settled
    // what is kept.
    if (t_active) {
        m_trace = t_active;
        Json record{{"stage", kind.toStdString()}};
        if (fields.is_object())
            for (auto it = fields.begin(); it != fields.end(); ++it)
                record[it.key()] = it.value();
        m_trace->event(QStringLiteral("run_stage"), content, record);
        return;
    }
    m_outermost = true;
    // An opener may ask for less content, never for more than the account
    // and storage settings allow.
    const bool keep = content_allowed() && full.value_or(true);
    m_trace = std::make_shared<PromptTrace>(kind, keep);
    // The new run has no folder yet, so up to KEEP_RUNS older ones remain beside it.
    prune();
    t_active = m_trace;
    Json record{{"run_kind", kind.toStdString()}, {"full_content", keep},
                {"pid", QCoreApplication::applicationPid()}};
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it)
            record[it.key()] = it.value();
    m_trace->event(QStringLiteral("run_start"), content, record);
}

void RunScope::completed()
{
    if (m_done)
        return;
    m_done = true;
    if (m_outermost)
        m_trace->end(Json{{"outcome", "completed"}});
}

void RunScope::failed(const std::exception* failure)
{
    if (m_done)
        return;
    m_done = true;
    // An inner scope stays silent; the exception travels on to the outermost one, which records it
    // and ends the run.
    if (!m_outermost)
        return;
    // A null failure stands for something thrown that is no std::exception; the cast then yields
    // null too and only run_end is written.
    const auto* assistantError = dynamic_cast<const PromptAssistantError*>(failure);
    if (failure && !(assistantError && assistantError->recorded()))
        m_trace->error(m_trace->kind(), *failure, Json{{"phase", "run"}});
    m_trace->end(Json{{"outcome", "error"},
                      {"error_type", failure ? error_type(*failure).toStdString() : std::string("Exception")}});
}

RunScope::~RunScope()
{
    // A scope left without completed() or failed() counts as completed, so code using RunScope
    // directly has to report its errors through failed().
    if (!m_done && m_outermost)
        m_trace->end(Json{{"outcome", "completed"}});
    t_active = m_previous;
}

} // namespace qo::assistant::trace
