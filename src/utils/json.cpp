/*
 * Writes JSON trees as text, reads text back into trees, and reads single values with fallbacks.
 * All the dump functions run the same recursive dumpValue over a different output: a std::string,
 * a QByteArray, or a PieceOut that refers to long strings instead of copying them. Both ways of
 * parsing first count the nesting, then hand the text to the library. The small readers at the end
 * do not throw on a missing key or a wrong type but return a default.
 */
#include "utils/json.h"

#include "base/errors.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qo::json {

// Sets only the separators and the two flags, and leaves the remaining options at their defaults.
// The separators carry no spaces, as in {"a":1,"b":2}.
DumpOptions compact(bool ensureAscii, bool sortKeys)
{
    DumpOptions o;
    o.ensureAscii = ensureAscii;
    o.sortKeys = sortKeys;
    o.itemSeparator = ",";
    o.keySeparator = ":";
    return o;
}

std::string formatDouble(double value)
{
    // JSON has no spelling for these values, so the whole dump fails rather than writing text that
    // other readers refuse.
    if (std::isnan(value) || std::isinf(value))
        throw InvalidValueError("Out of range float values are not JSON compliant");
    // Zero is settled here, with its sign kept, so the code below always has a nonzero first
    // digit.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out as the files and servers expect:
    // positional for decimal exponents -4 <= e < 16, scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative)
        sci.erase(0, 1);
    // The text is split into plain digits and an exponent: 1500 arrives as "1.5e+03" and leaves
    // digits "15" and exponent 3.
    auto ePos = sci.find('e');
    std::string mantissa = sci.substr(0, ePos);
    int exponent = std::stoi(sci.substr(ePos + 1));
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    std::string out;
    if (exponent >= -4 && exponent < 16) {
        int pointPos = exponent + 1; // digits before the decimal point
        // The point lies before the digits: 0.00012 has digits "12" and exponent -4, so pointPos
        // is -3 and three zeros follow "0.".
        if (pointPos <= 0) {
            out = "0." + std::string(-pointPos, '0') + digits;
        } else if (pointPos >= static_cast<int>(digits.size())) {
            // The point lies at or after the last digit: for 1500, pointPos 4 adds two zeros to
            // "15". The ".0" makes the number read back as a float.
            out = digits + std::string(pointPos - digits.size(), '0') + ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and pointPos 2.
            out = digits.substr(0, pointPos) + "." + digits.substr(pointPos);
        }
    } else {
        out = digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        char expBuf[16];
        // At least two exponent digits and always a sign: 1e16 gives "1e+16" and 1.5e-7 gives
        // "1.5e-07".
        std::snprintf(expBuf, sizeof expBuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += expBuf;
    }
    return negative ? "-" + out : out;
}

namespace {

// Makes room for `more` bytes, at least doubling, so that many small appends
// after a large one never reallocate one by one.
template <typename Out>
void makeRoom(Out& out, size_t more)
{
    const size_t needed = static_cast<size_t>(out.size()) + more;
    if (needed > static_cast<size_t>(out.capacity()))
        out.reserve(static_cast<decltype(out.size())>(std::max(needed, static_cast<size_t>(out.capacity()) * 2)));
}

// Alternates between copying a run of plain bytes and handling the one byte or sequence that ended
// it. With ensureAscii off, bytes from 0x80 up belong to the runs and are copied unchanged.
template <typename Out>
void appendEscapedString(Out& out, const std::string& s, bool ensureAscii)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    // Room for the text and its two quotes. Escapes make the output longer, and the buffer then
    // grows as they are appended.
    makeRoom(out, n + 2);
    out += '"';
    for (size_t i = 0; i < n;) {
        // Bytes that need no escape are copied as one run (a base64 image is megabytes of them).
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] != '"' && p[run] != '\\' && (p[run] < 0x80 || !ensureAscii))
            ++run;
        if (run > i) {
            out.append(s.data() + i, static_cast<decltype(out.size())>(run - i));
            i = run;
            continue;
        }
        unsigned char c = p[i];
        switch (c) {
        case '"': out += "\\\""; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\b': out += "\\b"; ++i; continue;
        case '\f': out += "\\f"; ++i; continue;
        default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
            continue;
        }
        if (c < 0x80 || !ensureAscii) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; invalid bytes become U+FFFD.
        uint32_t cp = 0xFFFD;
        // With no matching lead byte, or a sequence cut off by the end of the text, these defaults
        // stand: one byte is consumed and one replacement character written.
        size_t len = 1;
        if ((c & 0xE0) == 0xC0 && i + 1 < n) {
            cp = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
            len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
            cp = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < n) {
            cp = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            len = 4;
        }
        i += len;
        char buf[16];
        if (cp >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair: for U+1F600, v is 0xF600, the upper
            // bits give d83d and the lower ten give de00.
            uint32_t v = cp - 0x10000;
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
        }
        out += buf;
    }
    out += '"';
}

template <typename Out>
void appendStringValue(Out& out, const std::string& s, bool ensureAscii)
{
    appendEscapedString(out, s, ensureAscii);
}

// Text in pieces: long strings that need no escaping become pieces that
// point into the tree instead of copies.
class PieceOut {
public:
    explicit PieceOut(qsizetype referenceFrom) : m_referenceFrom(referenceFrom) {}

    // Size and capacity describe the piece being written, not the whole text, so makeRoom reserves
    // for that piece alone.
    qsizetype size() const { return m_current.size(); }
    qsizetype capacity() const { return m_current.capacity(); }
    void reserve(qsizetype n) { m_current.reserve(n); }
    PieceOut& operator+=(char c) { m_current += c; return *this; }
    PieceOut& operator+=(const char* text) { m_current += text; return *this; }
    void append(const char* data, qsizetype n) { m_current.append(data, n); }

    // Returns false, with nothing written, when the string is shorter than the limit or holds a
    // byte that needs an escape. The caller then has to write it the ordinary way.
    bool reference(const std::string& s, bool ensureAscii)
    {
        if (static_cast<qsizetype>(s.size()) < m_referenceFrom)
            return false;
        unsigned odd = 0;
        for (const unsigned char c : s)
            odd |= unsigned(c < 0x20) | unsigned(c == '"') | unsigned(c == '\\') | unsigned(ensureAscii && c >= 0x80);
        if (odd)
            return false;
        // The quotes go into the neighbouring pieces: {"a":"long"} becomes the pieces {"a":" then
        // long and then "}. The middle one must hold the string's bytes and nothing else.
        m_current += '"';
        m_pieces.append(m_current);
        m_current = QByteArray();
        // fromRawData copies nothing, so this piece is valid only while the string in the tree
        // lives unchanged.
        m_pieces.append(QByteArray::fromRawData(s.data(), static_cast<qsizetype>(s.size())));
        m_current += '"';
        return true;
    }

    // Closes the last open piece and gives the list away. Joined in order, the pieces are the full
    // text.
    QList<QByteArray> take()
    {
        if (!m_current.isEmpty())
            m_pieces.append(m_current);
        return std::move(m_pieces);
    }

private:
    qsizetype m_referenceFrom;
    QByteArray m_current;
    QList<QByteArray> m_pieces;
};

// Chosen over the template for PieceOut, as a non-template overload wins on an equal match. Object
// keys bypass it and are always copied.
void appendStringValue(PieceOut& out, const std::string& s, bool ensureAscii)
{
    if (!out.reference(s, ensureAscii))
        appendEscapedString(out, s, ensureAscii);
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Output needs +=
// for char and const char* only, which is why strings are passed with c_str().
template <typename Out>
void dumpValue(Out& out, const Json& v, const DumpOptions& o, int level)
{
    // Does nothing when indent is negative, so the text stays on one line. With indent 2, level 1
    // starts after two spaces.
    auto newline = [&](int lvl) {
        if (o.indent >= 0) {
            out += '\n';
            out += std::string(static_cast<size_t>(lvl * o.indent), ' ').c_str();
        }
    };
    // With an indent, the item separator loses its trailing space (the line break follows).
    std::string itemSep = o.itemSeparator;
    if (o.indent >= 0 && !itemSep.empty() && itemSep.back() == ' ')
        itemSep.pop_back();

    switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()).c_str(); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()).c_str(); break;
    case Json::value_t::number_float: out += formatDouble(v.get<double>()).c_str(); break;
    case Json::value_t::string: appendStringValue(out, v.get_ref<const std::string&>(), o.ensureAscii); break;
    case Json::value_t::array: {
        // Empty containers are written without a line break, whatever the indent.
        if (v.empty()) { out += "[]"; break; }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += itemSep.c_str();
            first = false;
            newline(level + 1);
            dumpValue(out, item, o, level + 1);
        }
        newline(level);
        out += ']';
        break;
    }
    case Json::value_t::object: {
        if (v.empty()) { out += "{}"; break; }
        out += '{';
        // Pointers to the keys inside the tree, so sorting moves no strings and leaves the tree as
        // it is.
        std::vector<const std::string*> keys;
        keys.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it)
            keys.push_back(&it.key());
        if (o.sortKeys) {
            // Keys sort by code point; UTF-8 byte order is the same order.
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        }
        bool first = true;
        for (const std::string* k : keys) {
            if (!first) out += itemSep.c_str();
            first = false;
            newline(level + 1);
            appendEscapedString(out, *k, o.ensureAscii);
            out += o.keySeparator;
            dumpValue(out, v.at(*k), o, level + 1);
        }
        newline(level);
        out += '}';
        break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        // Thrown in the middle of a dump: a buffer given to dumpInto keeps what was appended
        // before.
        throw InvalidValueError("unsupported JSON value");
    }
}

} // namespace

std::string dumps(const Json& value, const DumpOptions& options)
{
    std::string out;
    dumpValue(out, value, options, 0);
    return out;
}

QByteArray dumpsBytes(const Json& value, const DumpOptions& options)
{
    QByteArray out;
    dumpValue(out, value, options, 0);
    return out;
}

// Appends after what out already holds and does not clear it, so a caller can build a larger text
// around the value.
void dumpInto(QByteArray& out, const Json& value, const DumpOptions& options)
{
    dumpValue(out, value, options, 0);
}

// The value must outlive the returned list and stay unchanged, since long strings in it are
// referred to, not copied. referenceFrom is the smallest length, in bytes, treated that way.
QList<QByteArray> dumpPieces(const Json& value, const DumpOptions& options, qsizetype referenceFrom)
{
    PieceOut out(referenceFrom);
    dumpValue(out, value, options, 0);
    return out.take();
}

namespace {

// One pass over the text counting open brackets outside strings.
bool nestedTooDeep(const char* begin, const char* end)
{
    int depth = 0;
    bool inString = false;
    for (const char* p = begin; p != end; ++p) {
        const char c = *p;
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so \" does not end the string and brackets after it
                // are still taken as text.
                if (p + 1 != end)
                    ++p;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Exactly MAX_NESTING open levels are accepted; one more is refused.
            if (++depth > MAX_NESTING)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace

Json parse(const std::string& text)
{
    if (nestedTooDeep(text.data(), text.data() + text.size()))
        throw InvalidValueError("invalid JSON: nested deeper than " + std::to_string(MAX_NESTING) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        // Callers see one exception type for both kinds of bad input, not the library's own.
        throw InvalidValueError(std::string("invalid JSON: ") + e.what());
    }
}

Json parse(const QByteArray& text) { return parse(text.toStdString()); }

std::optional<Json> tryParse(const QByteArray& text)
{
    if (nestedTooDeep(text.constBegin(), text.constEnd()))
        return std::nullopt;
    // The last argument turns exceptions off, so bad text yields a discarded value, which is
    // mapped to nullopt. The bytes are parsed where they are, without the copy that parse makes.
    Json j = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

Json stringArray(const QStringList& list)
{
    // Starts as an array, so an empty list gives [] and not null.
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QString stringValue(const Json& object, const char* key, const QString& fallback)
{
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

bool boolValue(const Json& object, const char* key, bool fallback)
{
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    // Strict about the type: a stored 1 or "true" gives the fallback. truthy is the lenient
    // counterpart.
    if (it == object.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

qint64 intValue(const Json& object, const char* key, qint64 fallback)
{
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    // Accepts signed and unsigned integers. A float gives the fallback even when whole, such as
    // 3.0.
    if (it == object.end() || !it->is_number_integer()) return fallback;
    return it->get<qint64>();
}

// Returns a reference into object, valid only as long as that lives, or to a shared null. Calls
// can therefore be nested without checks: a missing outer member is null, and a member of null is
// null again.
const Json& member(const Json& object, const char* key)
{
    static const Json null;
    if (!object.is_object())
        return null;
    const auto it = object.find(key);
    return it != object.end() ? *it : null;
}

// Zero, empty strings and empty containers count as false, and so does null through the default
// case. The string "0" is not empty and counts as true.
bool truthy(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return false;
    }
}

// Merges the top level only: {"a":{"x":1}} overlaid with {"a":{"y":2}} gives {"a":{"y":2}}. A null
// in top replaces the base value too, and a top that is not an object changes nothing.
Json overlaid(Json base, const Json& top)
{
    if (!base.is_object())
        base = Json::object();
    if (top.is_object())
        for (auto it = top.begin(); it != top.end(); ++it)
            base[it.key()] = it.value();
    return base;
}

} // namespace qo::json
