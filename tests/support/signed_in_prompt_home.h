#pragma once
// A member signed in at the loopback prompt server, in a fresh temporary home
// holding the installed official pack: the ground the prompt windows' tests
// stand on. Header only; the test needs the prompt tests' folder (for
// store_test_support.h) on its include path.

#include "core/prompt_sync/prompt_sync.h"
#include "core/prompts/store_binding.h"
#include "store_test_support.h"
#include "temp_home.h"
#include "test_server_process.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>

namespace qo::test {

class SignedInPromptHome {
public:
    // Resets the server's state, signs the member in and binds the account there.
    SignedInPromptHome(TestServerProcess& server, const char* version)
    {
        server.reset();
        home = std::make_unique<TempHome>();
        env = std::make_unique<StoreEnvironment>(true);
        env->account->token = QStringLiteral("member-token-tester-0123456789abcdef");
        env->account->url = server.baseUrl();
        writeInstalledPack(officialPack());
        identity = prompts::ensure_identity(*prompts::client_from_config(QString::fromLatin1(version)));
    }

    std::unique_ptr<TempHome> home;
    std::unique_ptr<StoreEnvironment> env; // dropped before the home it lives in
    Json identity;
};

// Deletes every top-level window a test left open.
inline void deleteTopLevelWindows()
{
    QList<QPointer<QWidget>> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!w->parentWidget())
            windows << w;
    for (const QPointer<QWidget>& w : windows)
        delete w.data();
}

} // namespace qo::test
