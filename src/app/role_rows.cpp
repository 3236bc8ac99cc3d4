// The rows of the role table: each flag, where it must stand, in which pass
// it runs and which options it takes. The entries are filled in by the image
// that runs them (roles.cpp for the desktop library, entry_roles.cpp for the
// executable's own worker role).

#include "app/roles.h"

namespace qo::app {

namespace {

using K = OptionKind;
using T = ValueType;

OptionSpec flag(const char* name) { return {name, K::Flag, T::Text, {}, false}; }
OptionSpec text(const char* name, bool required = false) { return {name, K::Value, T::Text, {}, required}; }
OptionSpec integer(const char* name, bool required = false) { return {name, K::Value, T::Integer, {}, required}; }
OptionSpec descriptor(const char* name) { return {name, K::Value, T::NonNegativeInteger, {}, false}; }
OptionSpec decimal(const char* name) { return {name, K::Value, T::Decimal, {}, false}; }
OptionSpec repeated(const char* name) { return {name, K::RepeatedValue, T::Text, {}, false}; }
OptionSpec choice(const char* name, QStringList choices) { return {name, K::Value, T::Choice, std::move(choices), false}; }

} // namespace

std::vector<RoleSpec> build_role_table(EntryLookup entryFor)
{
    std::vector<RoleSpec> t;
    // Installer steps: nothing else loaded.
    t.push_back({"--internal-request-exit", ArgTest::OnlyArgument, Stage::FirstPass, {}, nullptr});
    t.push_back({"--internal-reset-auth", ArgTest::OnlyArgument, Stage::FirstPass, {}, nullptr});
    t.push_back({"--internal-prepare-auth", ArgTest::OnlyArgument, Stage::FirstPass, {}, nullptr});
    // First pass.
    t.push_back({"--internal-worker",
                 ArgTest::First,
                 Stage::FirstPass,
                 {flag("--memory"), choice("--specimen-stage", {"prepare", "registration", "save"}),
                  integer("--request-timeout"), text("--request-id"), repeated("--image"), flag("--text-only"),
                  text("--prompt"), text("--config"), text("--output"), text("--candidate")},
                 nullptr});
    // Exit 1 with the reason on stderr for a prefix that is not this program's, else 0 once its window closed.
    t.push_back({"--internal-data-cleanup", ArgTest::First, Stage::FirstPass, {text("--source-app", true)},
                 nullptr});
    t.push_back({"--internal-main-window", ArgTest::Anywhere, Stage::FirstPass,
                 {integer("--parent-pid", true), flag("--hidden"), integer("--sequence")}, nullptr, true});
    t.push_back({"--internal-service-overview", ArgTest::Anywhere, Stage::FirstPass, {}, nullptr, true});
    // Its entry returns 1 after printing "Quillorbit 메인 화면을 열지 못했습니다. 앱을 다시 실행해 주세요."
    // to stderr when the account page could not be opened.
    t.push_back({"--internal-member-dialog", ArgTest::Anywhere, Stage::FirstPass, {}, nullptr});
    // Early runners, in their order. The history window and the dose viewer
    // find a checked --owner-fd in RoleContext::ownerFd.
    t.push_back({"--internal-speech-dialog", ArgTest::First, Stage::EarlyRunner,
                 {flag("--managed"), choice("--command", {"SHOW", "TOGGLE", "SETTINGS"})}, nullptr, true});
    t.push_back({"--internal-history-dialog",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--ipc-token"), descriptor("--owner-fd"),
                  text("--title")},
                 nullptr,
                 // The window's run ends with 0 itself; a refused start keeps its status.
                 false,
                 true});
    t.push_back({"--internal-help-dialog",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {text("--hotkey", true), text("--multi-hotkey"), text("--history-hotkey"), text("--mode-key", true),
                  text("--mode-name"), text("--app-name"), text("--title")},
                 nullptr,
                 true});
    t.push_back({"--internal-document-picker",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--order-file"), text("--result")},
                 nullptr});
    t.push_back({"--internal-capture-overlay",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--prewarm"), flag("--memory"), text("--name"), text("--key"), text("--output"),
                  text("--status")},
                 nullptr});
    t.push_back({"--internal-multi-badge",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {choice("--state", {"start", "add", "send", "end", "cancel", "document_add", "document_send",
                                     "document_done", "document_retry", "document_cancel"}),
                  integer("--count"), text("--anchor"), text("--document-name"), decimal("--duration"),
                  text("--label"), text("--value"), text("--bg")},
                 nullptr});
    t.push_back({"--internal-renal-dose-viewer",
                 ArgTest::First,
                 Stage::EarlyRunner,
                 {flag("--resident"), integer("--parent-pid"), text("--ipc-token"), text("--ready-file"),
                  descriptor("--owner-fd"), text("--control-suffix")},
                 nullptr,
                 // 0 once the window closed; options that do not go together end with 2.
                 false,
                 true});
    // Second pass: the tray's libraries and the logger are up.
    t.push_back({"--internal-noncovered-medication-dialog", ArgTest::First, Stage::SecondPass,
                 {flag("--memory"), text("--state"), text("--result"), text("--initial")}, nullptr});
    t.push_back({"--internal-noncovered-medication-verify", ArgTest::First, Stage::SecondPass,
                 {flag("--memory"), text("--input"), text("--output")}, nullptr});
    t.push_back({"--internal-specimen-setup-dialog", ArgTest::First, Stage::SecondPass,
                 {text("--config-path", true), choice("--initial-enabled", {"0", "1"}), text("--initial-dir")},
                 nullptr});
    // Started by the tray that installed an update, from the old tree.
    t.push_back({"--internal-update-relaunch", ArgTest::First, Stage::SecondPass,
                 {integer("--wait-pid", true), text("--install-dir", true), text("--backup-dir", true)},
                 nullptr});
    t.push_back({"--internal-streamdeck-setup", ArgTest::First, Stage::SecondPass,
                 {text("--assets", true), text("--backups", true), text("--result"), text("--install-msi")},
                 nullptr});
    for (RoleSpec& row : t)
        row.entry = entryFor(row.flag);
    return t;
}

QString RoleOptions::value(const QString& name, const QString& fallback) const
{
    const QStringList list = m_values.value(name);
    return list.isEmpty() ? fallback : list.last();
}

int& RoleContext::argc()
{
    if (!m_storage) {
        m_storage = std::make_shared<std::vector<QByteArray>>();
        m_pointers = std::make_shared<std::vector<char*>>();
        for (const QString& argument : arguments)
            m_storage->push_back(argument.toLocal8Bit());
        for (QByteArray& bytes : *m_storage)
            m_pointers->push_back(bytes.data());
        m_pointers->push_back(nullptr);
        m_argc = static_cast<int>(m_storage->size());
    }
    return m_argc;
}

char** RoleContext::argv()
{
    argc();
    return m_pointers->data();
}

} // namespace qo::app
