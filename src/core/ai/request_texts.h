/*
 * Declares the texts that frame an AI request. The long passages are defined in the cpp, while the
 * short headings and markers are inline constants that each including file can use directly.
 */
#pragma once
// The fixed instruction texts of AI requests (request_texts.cpp).

namespace qo::ai::texts {

// Const pointers have internal linkage by default. These extern declarations, seen by the cpp
// through its include, let other files link to the definitions there.
extern const char* const FIRST_PASS_GATE;
extern const char* const FIRST_PASS_MEDICATION_BLOCK;
extern const char* const VERIFICATION_PASSAGE_A;
extern const char* const VERIFICATION_PASSAGE_B;
extern const char* const VERIFICATION_PASSAGE_C;
extern const char* const VERIFICATION_PASSAGE_D;
extern const char* const VERIFICATION_PASSAGE_E;
extern const char* const VERIFICATION_MEDICATION_BLOCK;
extern const char* const VERIFIER_SYSTEM;

// Headings and lead texts inserted between blocks.
inline constexpr const char* TREATMENT_CONTRACT_HEADING = "\n\n[현재 CASE 8 치료 계약 — 같은 작업의 선택된 프롬프트 원문]\n";
// Starts without line feeds, unlike the treatment heading, so it adds no gap of its own.
inline constexpr const char* OUTPUT_CONTRACT_HEADING = "[현재 출력 형식 검증 계약 — 임상 근거가 아니라 허용된 변환 규칙]\n";
inline constexpr const char* OFFICIAL_SOURCES_HEADING = "\n[공식 검색 근거]\n";
inline constexpr const char* GROUNDING_BLOCK_HEADING = "\n\n[검색 근거 URL]\n";
inline constexpr const char* DEFAULT_SOURCE_TITLE = "공식 검색 근거";
inline constexpr const char* DEFAULT_SEARCH_SOURCE_TITLE = "official search source";
inline constexpr const char* PCR_CONTRACT_START = "<!-- PCR_TREATMENT_CONTRACT_START -->";
inline constexpr const char* PCR_CONTRACT_END = "<!-- PCR_TREATMENT_CONTRACT_END -->";

} // namespace qo::ai::texts
