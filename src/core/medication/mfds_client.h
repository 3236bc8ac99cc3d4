#pragma once
// The drug-permit lookup: settles one medication name against the public
// product permit service, through the maker's relay (which holds the
// service's key and paging), as an exact product or as an active
// ingredient, with official source links. Only medication names leave the
// machine.
//
// Calls block the calling thread; a client is used by one thread at a time.

#include "base/errors.h"
#include "utils/json.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <utility>

namespace qo::relay {
class RelayClient;
}

namespace qo::medication {

inline constexpr const char* PERMIT_LIST_OPERATION = "getDrugPrdtPrmsnInq07";
inline constexpr const char* PERMIT_DETAIL_OPERATION = "getDrugPrdtPrmsnDtlInq06";
inline constexpr const char* PERMIT_QUERY_PATH = "/v1/medications/query";
inline constexpr double PERMIT_QUERY_TIMEOUT_SECONDS = 25;
inline constexpr const char* PERMIT_PAGE_PATH = "/pbp/CCBBB01/getItemDetail";

// A lookup failure; what() is the message shown to the user.
QO_DECLARE_ERROR(MFDSAPIError, Error);

// A permit value as text: text as it is, an integer as its digits, a
// missing value or null as empty text.
QString permit_text(const Json& row, const char* field);
// Whitespace runs as one space, trimmed.
QString cleaned(const QString& text);
// The text cleaned, case-folded, keeping only ASCII digits, ASCII lower-case
// letters and Hangul syllables.
QString comparison_key(const QString& text);
// A product name cut at its first opening bracket.
QString base_name(const QString& productName);
// The public detail page of a product (host: the build's setting).
QString permit_page_url(const QString& itemSeq);

// Detail-row parsers (pure).
QStringList parse_main_ingredients(const Json& detail);
QStringList parse_main_ingredients_english(const Json& detail);
// (Korean, English) per Korean main ingredient.
QList<std::pair<QString, QString>> ingredient_name_pairs(const Json& detail);
QStringList parse_main_ingredient_display_names(const Json& detail);
Json parse_ingredient_details(const Json& detail);
QString parse_authorized_use(const Json& detail, int limit = 700);

class MFDSClient {
public:
    virtual ~MFDSClient() = default;

    // The row objects of one query. Throws MFDSAPIError.
    virtual Json _request(const QString& operation, const Json& params) = 0;

    // Rows of the first search candidate that finds any (unique ITEM_SEQ).
    Json search_products(const QString& name);
    // The first detail row; MFDSAPIError when there is none.
    Json product_detail(const QString& itemSeq);
    // (product record or null, source records).
    std::pair<Json, Json> lookup_medication(const QString& inputName);
    // {products, unresolved, grounding_sources}; a failing list query throws.
    Json research_medications(const QStringList& names);
};

class RelayMFDSClient : public MFDSClient {
public:
    // Without a client a fresh one is made (and owned).
    explicit RelayMFDSClient(relay::RelayClient* relay = nullptr);
    ~RelayMFDSClient() override;

    Json _request(const QString& operation, const Json& params) override;

    relay::RelayClient& relay() { return *m_relay; }

private:
    std::unique_ptr<relay::RelayClient> m_owned;
    relay::RelayClient* m_relay;
};

// The one entry the rest of the program uses: a fresh relay client, the
// research, the connection closed whatever happened.
Json research_medications_from_env(const QStringList& names);

} // namespace qo::medication
