/*
 * Looks medication names up in the Korean drug permit data and shapes the hits into research
 * records. research_medications hands each name to lookup_medication, which searches with the
 * candidates of build_search_candidates, prefers a product of exactly that name and otherwise
 * looks for the name among the main ingredients of a few hits. The parse functions read permit
 * rows through permit_text and hold no state. Requests go through _request, which the relay client
 * fulfils by reducing a reply to an array of row objects. A name that settles nothing is listed as
 * unresolved, while a failed search throws.
 */
#include "core/medication/mfds_client.h"

#include "base/build_config.h"
#include "base/case_fold.h"
#include "core/medication/medication_lookup.h"
#include "core/relay/relay_client.h"
#include "utils/logging.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qo::medication {

namespace {

constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

const char* const kFormatError = "식약처 API 응답 형식이 올바르지 않습니다.";

Json toJsonList(const QStringList& list) { return json::stringArray(list); }

// Distinct non-empty values, first one kept.
void addDistinct(QStringList& list, const QString& value)
{
    if (!value.isEmpty() && !list.contains(value))
        list << value;
}

// Removes one bracketed code from the front, so "[A1] 가나" becomes "가나". Brackets further in belong
// to the name and stay.
QString withoutLeadingCode(const QString& value)
{
    static const QRegularExpression code(QStringLiteral("^\\s*\\[[^\\]]+\\]\\s*"), kUnicode);
    return cleaned(QString(value).remove(code));
}

// "[A1]가나|[A2]다라|[A3]가나" gives 가나 and 다라: codes are taken off before the comparison, so one name
// under two codes counts once.
QStringList splitCoded(const QString& value)
{
    QStringList out;
    for (const QString& part : value.split(u'|'))
        addDistinct(out, withoutLeadingCode(cleaned(part)));
    return out;
}

// A containment test that an empty key never passes: an empty key is a
// substring of everything and would match any ingredient.
bool keyContains(const QString& haystack, const QString& needle)
{
    return !haystack.isEmpty() && !needle.isEmpty() && haystack.contains(needle);
}

int codePoints(const QString& text) { return int(text.toUcs4().size()); }

// The limit counts code points and includes the ellipsis: with limit 5, "가나다라마바" becomes "가나다라…".
// Spaces before the ellipsis are dropped. The lower bound of 0 matters because a length of -1
// would make fromUcs4 read on to a terminating zero.
QString limited(const QString& text, int limit)
{
    const QList<uint> points = text.toUcs4();
    if (points.size() <= limit)
        return text;
    const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), std::max(0, limit - 1));
    qsizetype end = cut.size();
    while (end > 0 && cut.at(end - 1).isSpace())
        --end;
    return cut.left(end) + QChar(0x2026);
}

// Goes through the text once and does not look at its own output again, so "&amp;lt;" becomes
// "&lt;" and not "<". Names are case-sensitive, and a reference that is unknown or out of range
// stays as written.
QString decodeCharacterReferences(const QString& text)
{
    static const QHash<QString, QString> named = {
        {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},
        {"apos", "'"},        {"nbsp", QString(QChar(0xA0))}, {"middot", QString(QChar(0xB7))},
        {"times", QString(QChar(0xD7))}, {"micro", QString(QChar(0xB5))}, {"deg", QString(QChar(0xB0))},
        {"plusmn", QString(QChar(0xB1))}, {"le", QString(QChar(0x2264))}, {"ge", QString(QChar(0x2265))},
        {"ndash", QString(QChar(0x2013))}, {"mdash", QString(QChar(0x2014))}, {"bull", QString(QChar(0x2022))},
        {"lsquo", QString(QChar(0x2018))}, {"rsquo", QString(QChar(0x2019))}, {"ldquo", QString(QChar(0x201C))},
        {"rdquo", QString(QChar(0x201D))}, {"hellip", QString(QChar(0x2026))}};
    static const QRegularExpression ref(QStringLiteral("&(#[0-9]+|#[xX][0-9A-Fa-f]+|[A-Za-z][A-Za-z0-9]*);"));
    QString out;
    qsizetype last = 0;
    auto it = ref.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(last, m.capturedStart() - last);
        const QString body = m.captured(1);
        QString replacement = m.captured(0);
        if (body.startsWith(u'#')) {
            bool ok = false;
            const bool hex = body.size() > 1 && (body.at(1) == u'x' || body.at(1) == u'X');
            // Both "&#xB5;" and "&#181;" give code 181, the micro sign. A number too large for
            // uint leaves `ok` false.
            const uint code = hex ? body.mid(2).toUInt(&ok, 16) : body.mid(1).toUInt(&ok, 10);
            // Zero, surrogates and values above U+10FFFF are not usable characters, so their
            // reference is left in the text.
            if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t c = code;
                replacement = QString::fromUcs4(&c, 1);
            }
        } else if (named.contains(body)) {
            replacement = named.value(body);
        }
        out += replacement;
        last = m.capturedEnd();
    }
    out += text.mid(last);
    return out;
}

// The detail's name comes first, and the search row fills in when the detail has none.
QString rowName(const Json& row, const Json& detail)
{
    const QString fromDetail = cleaned(permit_text(detail, "ITEM_NAME"));
    return fromDetail.isEmpty() ? cleaned(permit_text(row, "ITEM_NAME")) : fromDetail;
}

QString rowCompany(const Json& row, const Json& detail)
{
    const QString fromDetail = cleaned(permit_text(detail, "ENTP_NAME"));
    return fromDetail.isEmpty() ? cleaned(permit_text(row, "ENTP_NAME")) : fromDetail;
}

// Built from the search row alone. The URL depends on nothing but the item number, so the same
// product gives the same URL each time, which research_medications uses to drop repeated sources.
Json sourceRecord(const Json& row)
{
    const QString name = cleaned(permit_text(row, "ITEM_NAME"));
    return Json{{"title", toStd(QStringLiteral("식약처 의약품 제품 허가정보 — ")
                                + (name.isEmpty() ? QStringLiteral("의약품 제품 허가정보") : name))},
                {"url", toStd(permit_page_url(cleaned(permit_text(row, "ITEM_SEQ"))))},
                {"provider", "MFDS"}};
}

// "en (ko)" when both names are there, else the one that is, and an empty text when neither is.
QString displayName(const std::pair<QString, QString>& pair)
{
    const auto& [ko, en] = pair;
    if (!ko.isEmpty() && !en.isEmpty())
        return en + QStringLiteral(" (") + ko + u')';
    return en.isEmpty() ? ko : en;
}

// A hit whose main ingredient contains the typed name, together with the name pair that matched.
struct Kept {
    Json row;
    Json detail;
    std::pair<QString, QString> pair;
};

} // namespace

// Gives a field as text whatever its JSON type, so that an item number works whether it arrives as
// text or as a number. Null gives an empty text, and lists and objects give their compact JSON.
QString permit_text(const Json& row, const char* field)
{
    const Json& value = json::member(row, field);
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    if (value.is_number_integer())
        return QString::fromStdString(value.dump());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole number in floating form prints without its fraction, 1234.0 as "1234". The bound
        // of 1e18 keeps the cast within the range of qint64.
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e18)
            return QString::number(static_cast<qint64>(d));
        return QString::fromStdString(json::formatDouble(d));
    }
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    return QString::fromStdString(json::dumps(value, json::compact(false)));
}

QString cleaned(const QString& text) { return collapse_whitespace(text); }

// Reduces a name to ASCII digits, a to z and Hangul syllables: "가나-A 정 5mg" becomes "가나a정5mg".
// Case folding must come first, since capitals would otherwise be dropped. A name in another
// script or of pure punctuation gives an empty key, which callers must not take as a match.
QString comparison_key(const QString& text)
{
    const QString folded = qo::casefold(cleaned(text));
    QString key;
    key.reserve(folded.size());
    for (const QChar c : folded) {
        const char16_t u = c.unicode();
        if ((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= 0xAC00 && u <= 0xD7A3))
            key += c;
    }
    return key;
}

// Cuts at the first opening bracket, so "가나정(라마)" gives "가나정". A name that starts with a bracket
// gives an empty text.
QString base_name(const QString& productName)
{
    const QString name = cleaned(productName);
    static const QRegularExpression opening(QStringLiteral("[(（\\[]"));
    const qsizetype at = name.indexOf(opening);
    return (at < 0 ? name : name.left(at)).trimmed();
}

QString permit_page_url(const QString& itemSeq)
{
    QUrl url(QStringLiteral(QUILLORBIT_MFDS_PAGE_BASE_URL));
    url.setPath(QString::fromLatin1(PERMIT_PAGE_PATH));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("itemSeq"), itemSeq);
    url.setQuery(query);
    return url.toString(QUrl::FullyEncoded);
}

// The list of main ingredients is preferred. Only when it yields no name are the names taken from
// each "성분명" label in the material text.
QStringList parse_main_ingredients(const Json& detail)
{
    QStringList names = splitCoded(permit_text(detail, "MAIN_ITEM_INGR"));
    if (!names.isEmpty())
        return names;
    static const QRegularExpression label(QStringLiteral("성분명\\s*:\\s*([^|]*)"), kUnicode);
    auto it = label.globalMatch(permit_text(detail, "MATERIAL_NAME"));
    while (it.hasNext())
        addDistinct(names, cleaned(it.next().captured(1)));
    return names;
}

QStringList parse_main_ingredients_english(const Json& detail) { return splitCoded(permit_text(detail, "MAIN_INGR_ENG")); }

// Pairs the two languages by position, and the Korean list sets the length. With three Korean and
// two English names the third pair has an empty English name; surplus English names are not used.
QList<std::pair<QString, QString>> ingredient_name_pairs(const Json& detail)
{
    const QStringList ko = parse_main_ingredients(detail);
    const QStringList en = parse_main_ingredients_english(detail);
    QList<std::pair<QString, QString>> pairs;
    for (qsizetype i = 0; i < ko.size(); ++i) {
        QString english;
        if (i < en.size())
            english = en.at(i);
        else if (ko.size() == 1 && !en.isEmpty())
            english = en.first();
        pairs.push_back({ko.at(i), english});
    }
    return pairs;
}

QStringList parse_main_ingredient_display_names(const Json& detail)
{
    QStringList names;
    for (const auto& pair : ingredient_name_pairs(detail)) {
        const QString name = displayName(pair);
        if (!name.isEmpty())
            names << name;
    }
    return names;
}

// Reads the material text as "label : value" parts split at "|". A "성분명" part opens an entry and
// the amount, unit and info parts after it fill that entry, so "성분명 : 가나|분량 : 5|단위 : 밀리그램|성분명 :
// 다라" gives two entries, the first with amount 5. The entries are then narrowed to the main
// ingredients and given English names.
Json parse_ingredient_details(const Json& detail)
{
    const QString material = permit_text(detail, "MATERIAL_NAME");
    QString total = cleaned(permit_text(detail, "TOTAL_CONTENT"));
    // The field of its own wins over the "총량" part. The total must be known before the loop,
    // because it is copied into each entry as that entry opens.
    if (total.isEmpty()) {
        static const QRegularExpression totalPart(QStringLiteral("총량\\s*:\\s*([^|]*)"), kUnicode);
        const QRegularExpressionMatch m = totalPart.match(material);
        if (m.hasMatch())
            total = cleaned(m.captured(1));
    }

    Json entries = Json::array();
    Json open;
    // Stores the open entry, unless its name is empty, and resets it. It runs when the next name
    // begins and once more after the loop, without which the last ingredient would be lost.
    auto close = [&] {
        if (open.is_object() && !open["name"].get<std::string>().empty())
            entries.push_back(open);
        open = Json();
    };
    for (const QString& rawPart : material.split(u'|')) {
        const QString part = cleaned(rawPart);
        // Splits at the first colon only, so a value may contain further colons. Parts without a
        // colon are passed over.
        const qsizetype colon = part.indexOf(u':');
        if (colon < 0)
            continue;
        const QString label = cleaned(part.left(colon));
        const QString value = cleaned(part.mid(colon + 1));
        if (label == QStringLiteral("성분명")) {
            close();
            open = Json{{"name", toStd(value)}, {"amount", ""}, {"unit", ""}, {"ingredient_info", ""},
                        {"total_content", toStd(total)}};
        } else if (open.is_object()) {
            if (label == QStringLiteral("분량"))
                open["amount"] = toStd(value);
            else if (label == QStringLiteral("단위"))
                open["unit"] = toStd(value);
            else if (label == QStringLiteral("성분정보"))
                open["ingredient_info"] = toStd(value);
        }
    }
    close();

    QStringList mainKeys;
    for (const QString& name : parse_main_ingredients(detail))
        mainKeys << comparison_key(name);
    const auto pairs = ingredient_name_pairs(detail);

    Json result = Json::array();
    for (Json& entry : entries) {
        const QString key = comparison_key(QString::fromStdString(entry["name"].get<std::string>()));
        // Containment is tested both ways because one text may name a salt and the other not: "가나"
        // and "가나염산염" match in either order. With no main ingredients known, the entries all stay.
        if (!mainKeys.isEmpty()) {
            const bool main = std::any_of(mainKeys.begin(), mainKeys.end(), [&](const QString& k) {
                return keyContains(key, k) || keyContains(k, key);
            });
            if (!main)
                continue;
        }
        // The first pair that matches gives the English name. An entry without a match has no
        // "english_name" field at all.
        for (const auto& [ko, en] : pairs) {
            if (ko.isEmpty() || en.isEmpty())
                continue;
            const QString koKey = comparison_key(ko);
            if ((!key.isEmpty() && koKey == key) || keyContains(koKey, key) || keyContains(key, koKey)) {
                entry["english_name"] = toStd(en);
                break;
            }
        }
        result.push_back(entry);
    }
    return result;
}

// Turns the document's markup into plain text of at most `limit` characters. The CDATA sections
// are used when there are any, else the whole document.
QString parse_authorized_use(const Json& detail, int limit)
{
    const QString document = permit_text(detail, "EE_DOC_DATA");
    // The lazy match ends at the nearest "]]>", so two sections stay apart, and the dot option
    // lets a section run over several lines.
    static const QRegularExpression cdata(QStringLiteral("<!\\[CDATA\\[(.*?)\\]\\]>"),
                                          QRegularExpression::DotMatchesEverythingOption);
    QStringList pieces;
    auto it = cdata.globalMatch(document);
    while (it.hasNext())
        pieces << it.next().captured(1);
    if (pieces.isEmpty() && !document.isEmpty())
        pieces << document;
    // Decoding comes before the tags are removed, so that markup written as "&lt;p&gt;" goes as
    // well.
    QString text = decodeCharacterReferences(pieces.join(u' '));
    static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
    // A space rather than nothing, so that "<p>가</p><p>나</p>" reads "가 나" and not "가나". The
    // cleaning then collapses the extra ones.
    text.replace(tag, QStringLiteral(" "));
    return limited(cleaned(text), limit);
}

// Tries the candidates in order and stops at the first that yields a usable row, so the remaining
// ones cost no request. Rows without an item number are not counted, since the detail is asked for
// by that number. An error from a request ends the whole search.
Json MFDSClient::search_products(const QString& name)
{
    Json kept = Json::array();
    QSet<QString> seen;
    for (const QString& candidate : build_search_candidates(name)) {
        const Json rows = _request(QString::fromLatin1(PERMIT_LIST_OPERATION), Json{{"item_name", toStd(candidate)}});
        for (const Json& row : rows) {
            const QString seq = cleaned(permit_text(row, "ITEM_SEQ"));
            if (seq.isEmpty() || seen.contains(seq))
                continue;
            seen.insert(seq);
            kept.push_back(row);
        }
        if (!kept.empty())
            break;
    }
    return kept;
}

// Takes the first row of the answer; an answer without rows is an error here, not an empty result.
Json MFDSClient::product_detail(const QString& itemSeq)
{
    const Json rows = _request(QString::fromLatin1(PERMIT_DETAIL_OPERATION), Json{{"item_seq", toStd(itemSeq)}});
    if (rows.empty())
        throw MFDSAPIError(QStringLiteral("식약처 상세 허가정보가 없습니다: ") + itemSeq);
    return rows.front();
}

// Returns a record and its sources, or null and an empty list when the name settles nothing. An
// exact product name gives a "product" record from one detail; otherwise the name may be a main
// ingredient of the hits and gives an "ingredient" record.
std::pair<Json, Json> MFDSClient::lookup_medication(const QString& inputName)
{
    const QString name = cleaned(inputName);
    const Json rows = search_products(name);
    const QString nameKey = comparison_key(name);
    // Punctuation only, or another script: nothing to compare, so nothing settles.
    if (rows.empty() || nameKey.isEmpty())
        return {Json(), Json::array()};

    // Points into `rows`, which lives to the end of the function. The first row that matches wins,
    // either by its full name or by the part before the bracket: "가나정5mg" matches "가나정 5mg(라마)".
    const Json* exact = nullptr;
    for (const Json& row : rows) {
        const QString itemName = permit_text(row, "ITEM_NAME");
        if (comparison_key(itemName) == nameKey || comparison_key(base_name(itemName)) == nameKey) {
            exact = &row;
            break;
        }
    }

    std::vector<std::pair<Json, Json>> details;
    // An exact hit needs one detail request; without one, at most the first five rows are asked
    // for, so eight rows cost five requests.
    const qsizetype candidates = exact ? 1 : std::min<qsizetype>(5, qsizetype(rows.size()));
    for (qsizetype i = 0; i < candidates; ++i) {
        const Json& row = exact ? *exact : rows[size_t(i)];
        const QString seq = cleaned(permit_text(row, "ITEM_SEQ"));
        if (seq.isEmpty())
            continue;
        // One failing detail is logged and skipped, so the other hits can still settle the name.
        // If the exact product's own detail fails, `details` stays empty and the name ends as
        // unresolved.
        try {
            details.push_back({row, product_detail(seq)});
        } catch (const std::exception& e) {
            QO_LOG_WARNING(QStringLiteral("Permit detail skipped: ") + log::describe_exception(e));
        }
    }

    if (exact && !details.empty()) {
        const Json& detail = details.front().second;
        const QStringList ko = parse_main_ingredients(detail);
        // A permit that names no main ingredient is not reported, even though the product name
        // matched.
        if (ko.isEmpty())
            return {Json(), Json::array()};
        const QString use = parse_authorized_use(detail, 700);
        const QString status = cleaned(permit_text(detail, "CANCEL_NAME"));
        Json record{{"input_name", toStd(name)},
                    {"match_level", "product"},
                    {"matched_product_name", toStd(rowName(*exact, detail))},
                    {"manufacturer", toStd(rowCompany(*exact, detail))},
                    {"ingredients", toJsonList(parse_main_ingredient_display_names(detail))},
                    {"ingredient_names_ko", toJsonList(ko)},
                    {"ingredient_names_en", toJsonList(parse_main_ingredients_english(detail))},
                    {"ingredient_details", parse_ingredient_details(detail)},
                    {"authorized_use", toStd(use)},
                    {"official_basis", toStd(use.isEmpty() ? QStringLiteral("식약처 제품 허가정보에서 확인") : use)},
                    {"item_seq", toStd(cleaned(permit_text(*exact, "ITEM_SEQ")))},
                    {"approval_status", toStd(status.isEmpty() ? QStringLiteral("확인되지 않음") : status)}};
        return {record, Json::array({sourceRecord(*exact)})};
    }

    std::vector<Kept> kept;
    for (const auto& [row, detail] : details) {
        for (const auto& pair : ingredient_name_pairs(detail)) {
            // The typed name must lie within the ingredient's name, not the reverse: "가나" finds
            // "가나염산염", but "가나염산염" does not find "가나". The break keeps each product at most once,
            // with its first matching pair.
            if (keyContains(comparison_key(pair.first), nameKey) || keyContains(comparison_key(pair.second), nameKey)) {
                kept.push_back({row, detail, pair});
                break;
            }
        }
    }
    if (kept.empty())
        return {Json(), Json::array()};

    // Chooses the name to show: the shortest Korean key, and on a tie the one first in code point
    // order. "가나" with 2 wins over "가나염산염" with 5, and the Korean name chosen does not hang on the
    // order of the rows.
    const Kept* standard = &kept.front();
    for (const Kept& k : kept) {
        const int length = codePoints(comparison_key(k.pair.first));
        const int best = codePoints(comparison_key(standard->pair.first));
        if (length < best || (length == best && k.pair.first.toUcs4() < standard->pair.first.toUcs4()))
            standard = &k;
    }

    Json approvals = Json::array();
    Json sources = Json::array();
    QStringList basisEntries;
    QSet<QString> seenUses;
    // The first three kept products stand as examples. Each gets its own approval and source,
    // while a use text that repeats in another case or not at all different is quoted once in the
    // basis.
    for (size_t i = 0; i < std::min<size_t>(3, kept.size()); ++i) {
        const Kept& k = kept[i];
        const QString itemName = rowName(k.row, k.detail);
        const QString use = parse_authorized_use(k.detail, 350);
        approvals.push_back(Json{{"item_name", toStd(itemName)},
                                 {"manufacturer", toStd(rowCompany(k.row, k.detail))},
                                 {"ingredients", toJsonList(parse_main_ingredient_display_names(k.detail))},
                                 {"ingredient_names_ko", toJsonList(parse_main_ingredients(k.detail))},
                                 {"ingredient_names_en", toJsonList(parse_main_ingredients_english(k.detail))},
                                 {"ingredient_details", parse_ingredient_details(k.detail)},
                                 {"authorized_use", toStd(use)},
                                 {"item_seq", toStd(cleaned(permit_text(k.row, "ITEM_SEQ")))}});
        sources.push_back(sourceRecord(k.row));
        if (!use.isEmpty() && !seenUses.contains(qo::casefold(use))) {
            seenUses.insert(qo::casefold(use));
            basisEntries << itemName + QStringLiteral(": ") + use;
        }
    }
    const QString basis =
        basisEntries.isEmpty()
            ? QStringLiteral("식약처 허가 품목의 주성분으로 확인됨. 특정 제품·제형·용량을 지정하지 않았으므로 제품별 "
                             "효능·효과는 해당 품목 허가정보를 별도로 확인해야 함.")
            : QStringLiteral("식약처 허가 품목의 주성분으로 확인됨. 대표 허가 품목 효능·효과 — ")
                  + basisEntries.join(QStringLiteral(" / "));
    const QString display = displayName(standard->pair);
    // The maker and item number are left empty because no particular product was settled; the
    // approvals carry their own.
    Json record{{"input_name", toStd(name)},
                {"match_level", "ingredient"},
                {"matched_product_name", toStd(display)},
                {"manufacturer", ""},
                {"ingredients", Json::array({toStd(display)})},
                {"ingredient_names_ko", Json::array({toStd(standard->pair.first)})},
                {"ingredient_names_en", standard->pair.second.isEmpty() ? Json::array()
                                                                         : Json::array({toStd(standard->pair.second)})},
                {"representative_approvals", approvals},
                {"official_basis", toStd(basis)},
                {"item_seq", ""},
                {"approval_status", "성분명 확인"}};
    return {record, sources};
}

// Keeps the order of the names and skips blank ones. An error thrown by a search leaves the
// function at once, and the results gathered so far go with it.
Json MFDSClient::research_medications(const QStringList& names)
{
    Json products = Json::array();
    Json unresolved = Json::array();
    Json sources = Json::array();
    QSet<QString> urls;
    for (const QString& raw : names) {
        const QString name = cleaned(raw);
        if (name.isEmpty())
            continue;
        auto [record, found] = lookup_medication(name);
        if (record.is_null()) {
            unresolved.push_back(toStd(name));
            continue;
        }
        products.push_back(record);
        for (const Json& source : found) {
            const QString url = cleaned(json::stringValue(source, "url"));
            if (url.isEmpty() || urls.contains(url))
                continue;
            urls.insert(url);
            sources.push_back(source);
        }
    }
    return Json{{"products", products}, {"unresolved", unresolved}, {"grounding_sources", sources}};
}

// A relay passed in is borrowed and must outlive this client. With null the client makes one and
// owns it.
RelayMFDSClient::RelayMFDSClient(relay::RelayClient* relay) : m_relay(relay)
{
    if (!m_relay) {
        m_owned = std::make_unique<relay::RelayClient>();
        m_relay = m_owned.get();
    }
}

RelayMFDSClient::~RelayMFDSClient() = default;

// Reads the rows from data.body.items of the reply. Relay errors are rethrown as MFDSAPIError,
// which callers of the client can catch without knowing the relay.
Json RelayMFDSClient::_request(const QString& operation, const Json& params)
{
    Json reply;
    try {
        reply = m_relay->request(QStringLiteral("POST"), QString::fromLatin1(PERMIT_QUERY_PATH),
                                 Json{{"operation", toStd(operation)}, {"params", params}},
                                 PERMIT_QUERY_TIMEOUT_SECONDS);
    } catch (const relay::RelayError& e) {
        throw MFDSAPIError(e.message());
    }
    const Json& data = json::member(reply, "data");
    if (!data.is_object())
        throw MFDSAPIError(QString::fromUtf8(kFormatError));
    const Json& body = json::member(data, "body");
    // An empty body or an empty item list means no hits, so it is tested before the type; only a
    // filled value of the wrong type is a format error.
    if (!json::truthy(body))
        return Json::array();
    if (!body.is_object())
        throw MFDSAPIError(QString::fromUtf8(kFormatError));
    const Json& items = json::member(body, "items");
    if (!json::truthy(items))
        return Json::array();
    // A single hit may come as a bare object, and is wrapped so that callers see an array either
    // way.
    if (items.is_object())
        return Json::array({items});
    if (!items.is_array())
        throw MFDSAPIError(QString::fromUtf8(kFormatError));
    Json rows = Json::array();
    for (const Json& item : items)
        if (item.is_object())
            rows.push_back(item);
    return rows;
}

Json research_medications_from_env(const QStringList& names)
{
    // Declared before the client, which borrows it, so it is destroyed after the client.
    std::unique_ptr<relay::RelayClient> relay;
    try {
        relay = std::make_unique<relay::RelayClient>();
    } catch (const Error& e) {
        throw MFDSAPIError(e.message());
    }
    RelayMFDSClient client(relay.get());
    try {
        Json result = client.research_medications(names);
        relay->close();
        return result;
    } catch (...) {
        // Closes the relay on failure as on success, then passes the same exception on.
        relay->close();
        throw;
    }
}

} // namespace qo::medication
