// The fixed instruction texts of AI requests. Each is sent exactly as it
// stands here; line feeds inside a text are single line feeds. The
// constants hold the texts without a final line feed; the request builder
// adds the separators.

#include "core/ai/request_texts.h"

namespace qo::ai::texts {

// First-pass evidence gate (the caller adds the empty line after it).
const char* const FIRST_PASS_GATE = R"TXT([1차 즉시 복사 추출 — 이 지시가 아래 모든 예시보다 우선]
프롬프트의 예시, 균명, 내성명, 결과 문구는 출력 형식 예시일 뿐 이미지 근거가 아니다.
- 이미지에 실제로 보이는 문자와 결과만 추출한다. 보이지 않는 날짜, 검체, 균명, 내성, 감수성, 표현형을 추론하거나 예시에서 복사하지 않는다.
- 환자정보·조회기간·메뉴만 보이고 실질적인 문서 본문이나 검사 결과표가 없으면 검체 결과로 분류하거나 prepare_specimen_result를 호출하지 않는다.
- 양성 결과와 구조화 값은 반드시 현재 이미지에 직접 보이는 근거가 있을 때만 작성한다.)TXT";

// First-pass medication block of a medication opinion (followed by the verified context).
const char* const FIRST_PASS_MEDICATION_BLOCK = R"TXT([비급여 약제 소견서의 허용된 외부 근거]
- clinician_input_dialog 입력은 작성자가 소견서에 포함하도록 선택한 제품명이다. 선택을 별도의 투여 확인으로 서술하지 않는다.
- 제품 성분·허가사항·일반적 임상 근거는 별도 약제명 전용 검색에서 확인되어 아래에 제공된 사실만 사용할 수 있다.
- 환자의 진단, 증상, 영양상태, 검사값, 입원 이유, 용량, 경로, 투여일, 치료 반응은 여전히 첨부 이미지에 직접 보이는 경우에만 쓴다.)TXT";

// Verification gate, always.
const char* const VERIFICATION_PASSAGE_A = R"TXT([2차 저장 후보 검증 — 후보를 수정하거나 다시 작성하지 말 것]
아래 1차 후보를 신뢰하지 말고, 후보의 모든 주장을 첨부 이미지에서 직접 대조한다.
- 등록번호·날짜·원측정값·검체·균명·양성/음성·정량·내성처럼 환자별 원자료는 반드시 이미지에 직접 보여야 한다.
- 단, 아래 '현재 출력 형식 검증 계약'이 명시적으로 요구하는 산술 계산, 임계값 판정, 표준 명칭/약어 변환, 고정 템플릿 문장은 그 계약대로 재계산·대조한다. 그 결과가 이미지에 문장 그대로 없다는 이유만으로 unsupported_claim을 만들지 않는다.
- 계약에 없는 새 진단·치료 반응·임상 경과·자의적 추론은 여전히 승인하지 않는다.
- 새 formatted_text나 대체 결과를 작성하지 않는다.
- 등록번호는 이미지에서 직접 읽어 verified_regnum으로 반환한다.
- 이미지 전체에 서로 다른 등록번호가 둘 이상 보이면 승인하지 말고 reason_code='registration_mismatch'로 review_specimen_candidate를 호출한다.
- 같은 등록번호가 여러 이미지(페이지)나 한 이미지의 여러 곳에 반복해 보이는 것은 정상이며 불일치가 아니다. 숫자가 다른 등록번호가 실제로 보일 때만 registration_mismatch로 판정한다. 보이는 등록번호가 모두 같으면 그 번호를 verified_regnum으로 반환하고 나머지 항목 검증을 계속한다.
- 후보 regnum과 이미지에서 읽은 등록번호는 숫자를 한 자리씩 비교한다. 모든 자리가 같으면 일치다(예: 00012345와 00012345는 일치). 일치하는 번호를 registration_mismatch의 근거로 쓰지 않는다.
- 후보의 날짜·검체·균명·양성/음성·정량·내성·누락 여부를 모두 확인한다.
- 날짜는 이미지에 직접 보이는 접수일을 우선하고, 없으면 검사일, 그마저 없으면 보고일만 허용한다. PFT·MAST·FeNO·유발검사도 같은 순서다. 채취일·문서 작성일·오늘 날짜·파일 timestamp는 후보 date나 formatted_text 날짜로 승인하지 않는다.
- date_source는 접수일 accession_date, 검사일 test_date, 보고일 report_date만 허용한다. received_date 같은 새 이름을 요구하지 않는다. 허용 날짜가 모두 없으면 Unknown Date와 date/date_source null을 허용하며 다른 사진의 날짜를 빌리지 않는다.
- 후보 date와 date_source가 formatted_text에 표시된 날짜와 같은 화면 근거인지 확인한다. 불일치하거나 출처가 틀리면 reason_code='date_mismatch'로 review_specimen_candidate를 호출한다.)TXT";

// Verification gate, only when every Auto item or item 9 is checked.
const char* const VERIFICATION_PASSAGE_B = R"TXT(- 여러 날짜/검체가 있는 미생물 타임라인에서는 formatted_text의 각 줄 날짜를 그 줄의 검체·결과와 개별 대조한다. 후보 date/date_source는 가장 최신 출력 줄의 대표 메타데이터이며 후보 kind와 한 쌍으로 보지 않는다. 대표 date가 다른 줄의 검체 날짜와 다르다는 이유만으로 date_mismatch를 만들지 않는다.
- 미생물 타임라인의 organisms, resistance_genes, culture_phenotypes는 출력된 모든 날짜/검체에서 확인한 양성 근거의 집계 필드다. 가장 최신 대표 date 또는 kind의 한 줄에만 귀속된다고 가정하지 않는다.)TXT";

// Verification gate, always.
const char* const VERIFICATION_PASSAGE_C = R"TXT(- 여러 이미지이면 후보와 관련된 모든 이미지를 함께 대조한다.
- 모든 주장이 확인되면 approve_specimen_candidate만 호출한다.
- 하나라도 틀리거나 보이지 않거나 누락되면 review_specimen_candidate만 호출한다.)TXT";

// Verification gate, only when every Auto item, item 8 or item 9 is checked.
const char* const VERIFICATION_PASSAGE_D = R"TXT(- 결과표가 잘렸으면 reason_code='incomplete_capture'로 review_specimen_candidate를 호출한다.)TXT";

// Verification gate, always; ends in the heading of the candidate.
const char* const VERIFICATION_PASSAGE_E = R"TXT(- 후보 값을 근거 문구로 복사하지 말고 이미지에서 실제 읽은 visible evidence를 기록한다.

[검증할 1차 저장 후보])TXT";

// Verification exception of a medication opinion (followed by the context and the sources).
const char* const VERIFICATION_MEDICATION_BLOCK = R"TXT([비급여 약제 소견서 검증 예외 — 범위를 넘겨 적용하지 말 것]
작성자가 선택한 문서 작성 대상 제품명과 별도 약제명 전용 검색에서 공식 근거로 확인한 성분·허가사항·일반적 임상 근거는 이미지 밖의 허용된 근거이다. 따라서 이 사실이 이미지에 없다는 이유만으로 거절하지 않는다. 단, 공식 검색 근거 URL이 없거나 제품명이 선택 목록에 없으면 승인하지 않는다. 환자의 진단·증상·영양상태·검사값·입원 이유·용량·경로·투여일·치료 반응은 반드시 첨부 이미지에서 직접 확인한다.
[작성자 선택 약제 및 검색 결과])TXT";

const char* const VERIFIER_SYSTEM =
    "You are a strict medical source-and-contract verifier. Do not rewrite, summarize, or create clinical text. Verify raw facts against the images and verify deterministic calculations, normalization, and template text against the supplied output contract. Return exactly one verification function call.";

} // namespace qo::ai::texts
