#pragma once
// The installation's sign-in state: one small per-user record that the
// installer's reset and the sign-in transaction agree through. While it is
// blocked (a sign-in required, a clean-up pending, or a record that cannot be
// read) the member token reads as absent in every process, so nobody keeps
// using a token the installer is about to remove. No token is ever stored in
// it.
//
// It lives behind AuthStateStore; the one used on this system is an
// owner-only JSON file, updates/auth-state.json in the user data directory:
//   {"v":1,"generation":"<1..128 chars>","requires_login":bool,"cleanup_pending":bool}
// A missing file is the default state (nothing pending, signed-in use allowed).

#include "base/errors.h"

#include <QString>
#include <memory>
#include <optional>

namespace qo::account {

QO_DECLARE_ERROR(AuthLifecycleError, Error);

struct AuthState {
    QString generation;
    bool requires_login = false;
    bool cleanup_pending = false;

    bool blocking() const { return requires_login || cleanup_pending; }
    bool operator==(const AuthState&) const = default;
};

class AuthStateStore {
public:
    virtual ~AuthStateStore() = default;
    // The stored state; nullopt when none is stored. Throws AuthLifecycleError
    // ("인증 상태를 읽지 못했습니다." or "인증 상태를 확인하지 못했습니다. 다시 설치해 주세요.").
    virtual std::optional<AuthState> load() = 0;
    // Replaces the state durably before returning. Throws AuthLifecycleError
    // ("인증 상태를 저장하지 못했습니다.").
    virtual void save(const AuthState& state) = 0;
};

// The owner-only JSON file (0600, its folder 0700), replaced atomically and
// never read or written through a link.
class FileAuthStateStore : public AuthStateStore {
public:
    // An empty path follows auth_state_path() (which moves with the user data directory).
    explicit FileAuthStateStore(QString path = {});
    std::optional<AuthState> load() override;
    void save(const AuthState& state) override;
    QString path() const;

private:
    QString m_path;
};

// updates/auth-state.json in the user data directory.
QString auth_state_path();

// The store of this process (the file store unless a test installed another).
AuthStateStore& auth_state_store();
std::unique_ptr<AuthStateStore> install_auth_state_store(std::unique_ptr<AuthStateStore> store);

// The current state; the default state when none is stored. Throws AuthLifecycleError.
AuthState read_state();
// True when the state blocks signed-in use; a state that cannot be read blocks.
bool blocked();
// Publishes and returns a new blocked state (new random generation, both
// flags set). The caller holds the credential transaction lock.
AuthState begin_reset();
// Throws AuthLifecycleError("설치 또는 로그인 상태가 변경되었습니다. 다시 로그인해 주세요.")
// when the stored generation is not expected.generation.
void assert_generation(const AuthState& expected);
// The last step of a sign-in, after every credential write: asserts the
// generation, refuses a pending clean-up, and clears a sign-in requirement.
void complete_login(const AuthState& expected);
// Stores a state (the reset's second step).
void write_state(const AuthState& state);

} // namespace qo::account
