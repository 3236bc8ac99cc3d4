/*
 * Holds the fixed tables of destinations, pages, Dock rows and settings tabs, and the rules that
 * turn a JSON snapshot into captions and visible controls. The tables are built on first call and
 * handed out by const reference, so callers share one copy. The rule functions keep no state: the
 * same input gives the same result. The Dock rows take their captions from the destination table,
 * and the administrator check decides both the diagnostics tab and the account controls.
 */
#include "core/hub/hub_actions.h"

namespace qo::hub {

const std::vector<Action>& actions()
{
    static const std::vector<Action> table = {
        {"home", "Quillorbit 열기", "작업과 이용 상태를 한곳에서 확인", "home"},
        {"capture", "화면 캡처", "한 장을 선택하고 결과를 복사합니다", "capture"},
        {"multi", "다중 캡처", "여러 화면을 모아 한 번에 처리합니다", "multi"},
        {"document", "문서·기록지", "종류를 선택하고 필요한 화면을 모읍니다", "document"},
        {"speech", "음성 받아쓰기", "기존 녹음과 결과를 이어서 확인합니다", "speech"},
        {"history", "작업 기록 열기", "결과 검색 · 상세 · 복사", "history"},
        {"review", "환자별 저장 검토", "저장 결과 확인과 실패 재시도", "review"},
        {"account", "내 계정", "로그인 · 이용 등록 · 사용량", "account"},
        {"connection", "관리자 진단", "서비스 검사 기록과 사용량 집계 진단", "connection"},
        {"updates", "업데이트", "버전 확인 · 설치 · PC 등록", "updates"},
        {"settings", "단축키·저장", "단축키와 개인 저장 설정", "settings"},
        {"prompts", "AI·프롬프트", "모델 · 개인 프롬프트 · 복원", "prompts"},
        {"voice", "음성 설정", "모델 비교와 전사 설정", "voice"},
        {"guide", "사용 안내", "작업 순서와 단축키", "guide"},
    };
    return table;
}

std::optional<Action> find_action(const QString& id)
{
    for (const Action& action : actions())
        if (action.id == id)
            return action;
    return std::nullopt;
}

const QStringList& pages()
{
    // Not the same set as the destinations: "records" is a page without an entry in actions(),
    // while operations such as "capture" have an entry there but are no page.
    static const QStringList table = {"home",     "records", "account", "connection", "updates",
                                      "settings", "prompts", "voice",   "guide"};
    return table;
}

bool is_page(const QString& page) { return pages().contains(page); }

const QStringList& dock_menu()
{
    static const QStringList table = {"capture", "multi", "document", "speech", "history", QString(), "home"};
    return table;
}

namespace {

// A switch of the snapshot: only a boolean true is on.
bool isOn(const Json& state, const char* key)
{
    const Json& value = json::member(state, key);
    return value.is_boolean() && value.get<bool>();
}

// A count as the snapshot holds it; anything else reads as 0.
qint64 countOf(const Json& state, const char* key)
{
    const Json& value = json::member(state, key);
    // The type is tested before the value is read, so a fractional 3.0 or a text "3" gives 0.
    return value.is_number_integer() ? value.get<qint64>() : 0;
}

} // namespace

WorkLabels work_labels(const Json& state)
{
    // An active document changes two captions, because the capture tile then adds a screen to it
    // and the document tile finishes it. With document_active true and document_count 2, the
    // document tile reads "작성 완료 · 2장"; the multi tile depends on multi_active alone.
    const bool documentActive = isOn(state, "document_active");
    const bool multiActive = isOn(state, "multi_active");
    WorkLabels labels;
    labels.capture = documentActive ? QStringLiteral("문서 화면 추가") : QStringLiteral("화면 캡처");
    labels.multi = multiActive ? QStringLiteral("다중 캡처 전송 · %1장").arg(countOf(state, "multi_count"))
                               : QStringLiteral("다중 캡처");
    labels.document = documentActive ? QStringLiteral("작성 완료 · %1장").arg(countOf(state, "document_count"))
                                     : QStringLiteral("문서·기록지");
    labels.speech = QStringLiteral("음성 받아쓰기");
    return labels;
}

std::vector<std::optional<std::pair<QString, QString>>> dock_menu_entries()
{
    std::vector<std::optional<std::pair<QString, QString>>> rows;
    for (const QString& id : dock_menu()) {
        if (id.isEmpty()) {
            rows.emplace_back(std::nullopt);
            continue;
        }
        // The lookup result is used unchecked, so each non-empty id in dock_menu() must also exist
        // in actions().
        rows.emplace_back(std::make_pair(find_action(id)->name, id));
    }
    return rows;
}

bool diagnostic_access(const Json& access)
{
    if (!access.is_object())
        return false;
    const Json& allowed = json::member(access, "allowed");
    const Json& status = json::member(access, "status");
    // Each type test stands before its read, so a field of another type gives false. Both fields
    // must agree: an allowed user with a different status is no administrator here.
    return allowed.is_boolean() && allowed.get<bool>() && status.is_string() &&
           status.get<std::string>() == "administrator";
}

const std::vector<std::pair<QString, QString>>& settings_tabs()
{
    static const std::vector<std::pair<QString, QString>> table = {{"updates", "업데이트"},
                                                                   {"settings", "단축키·저장"},
                                                                   {"prompts", "AI·프롬프트"},
                                                                   {"voice", "음성"},
                                                                   {"connection", "관리자 진단"}};
    return table;
}

std::vector<std::pair<QString, QString>> settings_destinations(const Json& access)
{
    std::vector<std::pair<QString, QString>> tabs = settings_tabs();
    // Removes the last row, which relies on "connection" staying at the end of settings_tabs().
    // Only the local copy shrinks; the shared table keeps all its rows.
    if (!diagnostic_access(access))
        tabs.pop_back();
    return tabs;
}

AccountControls account_controls(const Json& access, bool has_member_token, bool switch_account,
                                 bool reauth_required, bool logged_out)
{
    AccountControls controls;
    // A pending sign-in or a logout hides the administrator controls even when the access data
    // still grants the role.
    controls.administrator = diagnostic_access(access) && !reauth_required && !logged_out;
    const bool signedIn = has_member_token && !reauth_required && !logged_out;
    // A signed-in member can sign in again (the relay may refuse this PC's
    // registration while the account itself is fine); an administrator
    // without a member sign-in can sign into an account.
    controls.switch_checkbox = signedIn || (!has_member_token && controls.administrator);
    // The form is forced when sign-in is required again or after a logout; otherwise it depends on
    // who is there. A signed-in member or an administrator without a token sees it only with
    // switch_account set, and anyone else without a token sees it at once.
    controls.login_form = reauth_required || logged_out || (signedIn && switch_account)
                          || (!has_member_token && (!controls.administrator || switch_account));
    // Logout and the form exclude each other: a signed-in member has logout until switch_account
    // is set, then the form replaces it.
    controls.logout = has_member_token && !controls.login_form;
    return controls;
}

} // namespace qo::hub
