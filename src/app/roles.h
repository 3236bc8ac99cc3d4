#pragma once
// The process roles of the one executable: which command-line flag selects
// which entry, where the flag must stand, in which pass of the dispatch it
// runs and which options it takes.
//
// Plugging a role in: write its entry `int fn(qo::app::RoleContext&)` in its
// area, link the area's library to qo_app and name the entry beside its flag
// in roles.cpp (the rows themselves are in role_rows.cpp). Nothing else
// changes; until then the role answers with a one-line JSON error
// (role_unavailable).
//
// Two images run roles: the executable itself holds only the AI worker (so
// that it starts without the desktop libraries, entry_roles.cpp), and the
// desktop library it loads for every other start holds them all.

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>
#include <vector>

namespace qo::app {

// Where the flag must stand among the arguments behind the program path.
enum class ArgTest {
    OnlyArgument, // the flag is the one and only argument
    First,        // the flag is the first argument
    Anywhere,     // the flag may stand at any position
};

// When the role runs: before the tray's libraries and the logger (FirstPass,
// EarlyRunner: windows that must open fast), or after them (SecondPass: the
// logger is set up and writes into the tray's log files).
enum class Stage { FirstPass, EarlyRunner, SecondPass };

enum class OptionKind { Flag, Value, RepeatedValue };
enum class ValueType { Text, Integer, NonNegativeInteger, Decimal, Choice };

struct OptionSpec {
    const char* name;
    OptionKind kind = OptionKind::Value;
    ValueType type = ValueType::Text;
    QStringList choices;
    bool required = false;
};

// Options as given: each name with its values in order (flags have one empty value).
class RoleOptions {
public:
    bool has(const QString& name) const { return m_values.contains(name); }
    // The last value given, else the fallback.
    QString value(const QString& name, const QString& fallback = {}) const;
    QStringList values(const QString& name) const { return m_values.value(name); }
    void add(const QString& name, const QString& value) { m_values[name].append(value); }

private:
    QMap<QString, QStringList> m_values;
};

struct RoleContext {
    QString flag;              // empty for the tray and for a URL start
    QString program;           // the program path
    QStringList arguments;     // program path + the role's own arguments (as if started without the flag)
    QStringList behindFlag;    // the role's own arguments
    RoleOptions options;       // parsed from behindFlag
    int ownerFd = -1;          // a checked --owner-fd, else -1

    // C view of `arguments` for QApplication (stable for the context's lifetime).
    int& argc();
    char** argv();

private:
    std::shared_ptr<std::vector<QByteArray>> m_storage;
    std::shared_ptr<std::vector<char*>> m_pointers;
    int m_argc = 0;
};

using RoleEntry = int (*)(RoleContext& context);

struct RoleSpec {
    const char* flag;
    ArgTest test;
    Stage stage;
    std::vector<OptionSpec> options;
    RoleEntry entry = nullptr; // null: not in this build yet
    // The process ends with status 0 whatever the entry returns.
    bool exitZero = false;
    // --owner-fd, when given, must name an open descriptor before the role starts.
    bool checksOwnerFd = false;
};

// Finds the entry of a flag in one image; null when the image has none.
using EntryLookup = RoleEntry (*)(std::string_view flag);

// Every role flag, in the order the dispatch tests them, each with the entry
// `entryFor` gives it.
std::vector<RoleSpec> build_role_table(EntryLookup entryFor);

// The desktop library's table: every role of this build.
const std::vector<RoleSpec>& role_table();

// The URL-scheme start (an argument beginning with quillorbit://, any letter
// case, at any position): handles the URL's action and returns the
// process's exit status (app/url_handler.h).
using UrlHandler = int (*)(const QStringList& arguments);
UrlHandler url_handler();

// The tray process's entry (no role flag).
int tray_entry(RoleContext& context);

} // namespace qo::app
