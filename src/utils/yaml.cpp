/*
 * Turns YAML text into a Json tree through libyaml's event parser and writes a tree back as
 * block-style YAML. load() builds a Loader for one text; its run() pulls events with next() and
 * node() builds the values recursively, under limits on depth, nodes and text that count expanded
 * aliases. resolvePlainScalar serves both directions: the reader uses it to type plain scalars,
 * the writer to find strings that need quotes. A refusal by the parser goes through failParse,
 * which picks the line and the Problem kind, and load_file wraps it again in a message that names
 * the file.
 */
#include "utils/yaml.h"

#include "base/durable_file.h"

#include <QFile>
#include <QFileInfo>

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <unordered_map>

#include <sys/stat.h>

namespace qo::yaml {

namespace {

// The most scalar and key text one load produces, aliases counted at their
// anchor's full size; of the order of the largest file read (a longer text
// may produce up to twice its own size).
constexpr qint64 kMaxExpandedBytes = 2 * MAX_FILE_BYTES;

// YAML 1.1 allows underscores between digits. The conversion functions would stop at one, so 1_000
// has to become 1000 first.
std::string stripUnderscores(const std::string& s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_')
            out += c;
    return out;
}

// The YAML 1.1 words in three spellings each. A single y or n is not among them and stays a
// string, as does a mixed spelling such as tRUE.
const std::regex& boolRe()
{
    static const std::regex re("^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
    return re;
}
// The alternatives are binary, octal with a leading zero, decimal, hexadecimal and base 60. A text
// such as 089 fits none of them, since 8 is no octal digit and a longer decimal may not begin with
// 0, so it stays a string.
const std::regex& intRe()
{
    static const std::regex re("^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$");
    return re;
}
// A decimal point is required for ordinary numbers, and an exponent needs its sign: 1.5e+3 is a
// number, while 1e3 and 1.5e3 stay strings.
const std::regex& floatRe()
{
    static const std::regex re(
        "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
        "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
    return re;
}

// Expects text that intRe has matched; nothing here checks for characters left over. The sign is
// taken off first, so that the prefix tests and the conversion see digits alone.
Json makeInt(const std::string& raw)
{
    std::string s = stripUnderscores(raw);
    int sign = 1;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (s[0] == '-')
            sign = -1;
        s.erase(0, 1);
    }
    // Sexagesimal (base 60) as YAML 1.1 has it: 1:30 → 90.
    if (s.find(':') != std::string::npos) {
        long long value = 0;
        size_t start = 0;
        while (true) {
            size_t colon = s.find(':', start);
            // For 1:30:00 the value runs 1, then 1 * 60 + 30 = 90, then 90 * 60 + 0 = 5400.
            value = value * 60 + std::stoll(s.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        return Json(sign * value);
    }
    int base = 10;
    if (s == "0")
        return Json(0);
    if (s.rfind("0b", 0) == 0) {
        base = 2;
        s = s.substr(2);
    } else if (s.rfind("0x", 0) == 0) {
        base = 16;
        s = s.substr(2);
    } else if (s.size() > 1 && s[0] == '0') {
        // A leading zero means octal in YAML 1.1: 0755 becomes 493. The 0b and 0x prefixes also
        // begin with a zero and therefore have to be tested first.
        base = 8;
        s = s.substr(1);
    }
    // strtoull reports an overflow through errno but does not reset it on success, so an old
    // ERANGE would be mistaken for a new one.
    errno = 0;
    char* end = nullptr;
    unsigned long long magnitude = std::strtoull(s.c_str(), &end, base);
    if (errno == ERANGE) {
        // Beyond 64 bits: keep the magnitude approximately rather than wrap.
        return Json(sign * std::strtold(s.c_str(), nullptr));
    }
    if (sign < 0) {
        // The lowest signed value has a magnitude one above the highest: 9223372036854775808 still
        // fits after a minus sign, and 9223372036854775809 becomes a double.
        if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL)
            return Json(-static_cast<double>(magnitude));
        // Negated as an unsigned number, because that largest magnitude has no positive signed
        // counterpart to negate. For 5, the subtraction wraps to the bit pattern of -5.
        return Json(static_cast<long long>(0ULL - magnitude));
    }
    // From 9223372036854775808 up to the 64-bit limit the value stays exact as an unsigned
    // integer.
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return Json(static_cast<std::uint64_t>(magnitude));
    return Json(static_cast<long long>(magnitude));
}

// Also receives integer text, because scalar() accepts an integer pattern under a float tag: 3
// then becomes 3.0.
Json makeFloat(const std::string& raw)
{
    std::string s = stripUnderscores(raw);
    std::string lower;
    // In lower case, .inf, .Inf and .INF meet a single comparison below.
    for (char c : s)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double sign = 1.0;
    std::string body = lower;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        if (body[0] == '-')
            sign = -1.0;
        body.erase(0, 1);
    }
    if (body == ".inf")
        return Json(sign * std::numeric_limits<double>::infinity());
    if (body == ".nan")
        return Json(std::numeric_limits<double>::quiet_NaN());
    if (body.find(':') != std::string::npos) {
        double value = 0;
        size_t start = 0;
        while (true) {
            size_t colon = body.find(':', start);
            // For 1:30.5 this gives 1 * 60 + 30.5 = 90.5.
            value = value * 60 + std::stod(body.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        return Json(sign * value);
    }
    return Json(sign * std::strtod(body.c_str(), nullptr));
}

// A plain substring search: a short part also matches inside a longer word, which is one reason
// why the order of the tests in classify() matters.
bool mentions(const std::string& text, std::initializer_list<const char*> parts)
{
    return std::any_of(parts.begin(), parts.end(), [&](const char* part) { return text.find(part) != std::string::npos; });
}

// Ties the libyaml parser to a scope, so that an error thrown from deep inside the recursion still
// frees it. It must not be copied, since two holders would delete the same buffers.
struct ParserHolder {
    yaml_parser_t parser;
    ParserHolder() { yaml_parser_initialize(&parser); }
    ~ParserHolder() { yaml_parser_delete(&parser); }
};

// Frees the event's text when the holder goes. valid is set after a successful parse, so an event
// that was not filled is not deleted.
struct EventHolder {
    yaml_event_t event {};
    bool valid = false;
    ~EventHolder()
    {
        if (valid)
            yaml_event_delete(&event);
    }
};

class Loader {
public:
    // The text limit is the larger of kMaxExpandedBytes and twice the text's size, so a long text
    // handed straight to load() is not refused for its length alone. The parser reads out of
    // m_text and does not copy it.
    explicit Loader(const QByteArray& text, TopLevelIndex* index = nullptr)
        : m_text(text), m_index(index),
          m_maxBytes(static_cast<size_t>(std::max<qint64>(kMaxExpandedBytes, 2 * qint64(text.size()))))
    {
        yaml_parser_set_input_string(&m_holder.parser, reinterpret_cast<const unsigned char*>(m_text.constData()),
                                     static_cast<size_t>(m_text.size()));
        // A fixed encoding keeps libyaml from detecting one by itself. UTF-16 text then fails as
        // bad UTF-8, and failEncoding can tell what it is.
        yaml_parser_set_encoding(&m_holder.parser, YAML_UTF8_ENCODING);
    }

    Json run()
    {
        expect(YAML_STREAM_START_EVENT);
        auto ev = next();
        // A stream without a document, such as an empty text or one with comments alone, loads as
        // null and is no error.
        if (ev->event.type == YAML_STREAM_END_EVENT)
            return Json();
        if (ev->event.type != YAML_DOCUMENT_START_EVENT)
            fail("expected a document", ev->event.start_mark.line);
        auto first = next();
        Json root = node(*first);
        expect(YAML_DOCUMENT_END_EVENT);
        return root;
    }

private:
    // For these contexts the context mark sits on the bracket, quote or key that was opened, which
    // is a better place to look than where the parser gave up.
    static bool opensAtContext(const char* context)
    {
        const std::string_view c(context);
        return c.find("flow sequence") != c.npos || c.find("flow mapping") != c.npos
            || c.find("quoted scalar") != c.npos || c.find("simple key") != c.npos;
    }

    // Parser marks count lines from 0, messages from 1.
    [[noreturn]] void fail(const std::string& msg, size_t line0) { throw YamlError(msg, static_cast<int>(line0) + 1); }

    // The one place that reads events. The holder owns the event, so pointers into its text are
    // good only as long as the holder lives. A failure leaves through failParse, and callers get
    // nothing but filled events.
    std::unique_ptr<EventHolder> next()
    {
        auto ev = std::make_unique<EventHolder>();
        if (!yaml_parser_parse(&m_holder.parser, &ev->event))
            failParse();
        ev->valid = true;
        const yaml_event_t& e = ev->event;
        // Updated after a success, so in failParse it still describes the last good event before
        // the fault.
        m_last = LastEvent{e.type == YAML_SCALAR_EVENT && (e.data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
                                                          e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE),
                           e.start_mark.line, e.end_mark.line};
        return ev;
    }

    // The parser's refusal, told at the line where the fault starts and as
    // the kind the clinician can act on.
    [[noreturn]] void failParse()
    {
        const auto& p = m_holder.parser;
        std::string msg = p.problem ? p.problem : "YAML syntax error";
        if (p.context)
            msg = std::string(p.context) + ": " + msg;
        if (p.error == YAML_READER_ERROR)
            failEncoding(msg, p.problem_offset);
        // The line to mend: where an unclosed bracket, quote or key
        // opened, else where the parser stopped (a block mapping's
        // context is where the mapping began, often the first line).
        const yaml_mark_t& mark = p.context && opensAtContext(p.context) ? p.context_mark : p.problem_mark;
        size_t line0 = mark.line;
        // A first choice from the message alone; the tests below correct it by looking at the text
        // around the fault.
        Problem kind = classify(msg);
        // The earlier quoted text is suspected only if the parser stopped on the line where it
        // ended, or in a context that began there.
        const bool stoppedAfterLast = p.problem_mark.line == m_last.endLine
                                      || (p.context && p.context_mark.line == m_last.endLine);
        if (m_last.quoted && m_last.endLine > m_last.startLine && stoppedAfterLast
            && swallowsEntries(m_last.startLine, m_last.endLine)) {
            // A quote left open runs on to the next quote, lines below,
            // taking the entries between as its text; the parser stops only
            // there. The fault is where that text opened.
            line0 = m_last.startLine;
            kind = Problem::Quotes;
        } else if (mentions(msg, {"tab character"}) || tabIndents(p.problem_mark)) {
            // The context may have opened lines earlier, while the tab stands where the parser
            // stopped.
            line0 = p.problem_mark.line;
            kind = Problem::Tab;
        } else if (p.context && std::string_view(p.context).find("simple key") != std::string_view::npos
                   && isQuoteAt(p.context_mark)) {
            // The key that could not be finished begins with a quote, so its line is kept and just
            // the kind changes.
            kind = Problem::Quotes;
        }
        const int line = static_cast<int>(line0) + 1;
        msg += " (line " + std::to_string(line) + ")";
        throw YamlError(msg, line, kind);
    }

    // Bytes that are not UTF-8 or a character YAML does not allow: the line
    // of the first such byte (the reader's own mark stays on the first line).
    [[noreturn]] void failEncoding(const std::string& msg, size_t readerOffset)
    {
        if (looksUtf16(m_text))
            throw YamlError(msg + " (UTF-16 text)", 0, Problem::Utf16);
        // The earlier of two offsets counts. A control character is well-formed UTF-8, so
        // firstInvalidUtf8 passes over it and returns a later fault or the text's size; the
        // reader's offset then marks the place.
        const qsizetype offset = std::min<qsizetype>(firstInvalidUtf8(m_text), static_cast<qsizetype>(readerOffset));
        const int line = lineOfOffset(offset) + 1;
        throw YamlError(msg + " (line " + std::to_string(line) + ")", line, Problem::Encoding);
    }

    static bool looksUtf16(const QByteArray& text)
    {
        if (text.startsWith("\xFF\xFE") || text.startsWith("\xFE\xFF"))
            return true;
        // Without a byte order mark: ASCII characters leave every other byte NUL.
        const qsizetype pairs = std::min<qsizetype>(text.size(), 512) / 2;
        // Without this test a text of fewer than two bytes would pass the pattern below, since
        // zero NULs in zero pairs satisfies both of its conditions.
        if (pairs == 0)
            return false;
        qsizetype evenNul = 0;
        qsizetype oddNul = 0;
        for (qsizetype i = 0; i < pairs; ++i) {
            // ASCII in little-endian UTF-16 has its NULs at odd offsets (A is 41 00), in
            // big-endian at even ones.
            evenNul += text.at(2 * i) == 0;
            oddNul += text.at(2 * i + 1) == 0;
        }
        // Half the characters ASCII, and almost no NUL in the other half (a
        // stray NUL in UTF-8 text is a damaged file, not another encoding).
        const auto pattern = [pairs](qsizetype nul, qsizetype other) { return nul * 2 >= pairs && other * 8 <= pairs; };
        // With 256 pairs, one side needs at least 128 NULs and the other may have at most 32. Both
        // byte orders are tried.
        return pattern(oddNul, evenNul) || pattern(evenNul, oddNul);
    }

    // The offset of the first byte that does not begin a well-formed UTF-8
    // character (as libyaml reads it), or the text's size.
    static qsizetype firstInvalidUtf8(const QByteArray& text)
    {
        const auto* b = reinterpret_cast<const unsigned char*>(text.constData());
        const qsizetype n = text.size();
        qsizetype i = 0;
        while (i < n) {
            // The first byte gives the width and the top bits, and each following byte adds six
            // more: E2 82 AC has width 3, starts at 0x2, grows to 0x82 and ends as 0x20AC.
            const unsigned char c = b[i];
            int width = 0;
            char32_t cp = 0;
            if (c < 0x80) {
                ++i;
                continue;
            } else if ((c & 0xE0) == 0xC0) {
                width = 2;
                cp = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                width = 3;
                cp = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                width = 4;
                cp = c & 0x07;
            } else {
                // A continuation byte, or F8 and above, cannot begin a character.
                return i;
            }
            // A character cut off by the end of the text is invalid from its first byte; this also
            // keeps the loop below inside the buffer.
            if (i + width > n)
                return i;
            for (int k = 1; k < width; ++k) {
                if ((b[i + k] & 0xC0) != 0x80)
                    return i;
                cp = (cp << 6) | (b[i + k] & 0x3F);
            }
            // An overlong form uses more bytes than its value needs: C0 AF decodes to 0x2F, which
            // is below 0x80 and so refused. The next test also turns away surrogates and values
            // beyond the last code point.
            const bool overlong = (width == 2 && cp < 0x80) || (width == 3 && cp < 0x800) || (width == 4 && cp < 0x10000);
            if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return i;
            i += width;
        }
        return n;
    }

    // Where each line starts, counting breaks as libyaml does (CR LF, CR,
    // LF, NEL, LS, PS); made only when a fault is told.
    const std::vector<qsizetype>& lineStarts()
    {
        // A built list holds at least offset 0, so an empty one means it has not been built yet.
        if (!m_lineStarts.empty())
            return m_lineStarts;
        m_lineStarts.push_back(0);
        const QByteArray& t = m_text;
        for (qsizetype i = 0; i < t.size(); ++i) {
            const char c = t.at(i);
            qsizetype width = 0;
            if (c == '\n')
                width = 1;
            else if (c == '\r')
                width = i + 1 < t.size() && t.at(i + 1) == '\n' ? 2 : 1;
            else if (c == '\xC2' && i + 1 < t.size() && t.at(i + 1) == '\x85')
                width = 2;
            else if (c == '\xE2' && i + 2 < t.size() && t.at(i + 1) == '\x80' && (t.at(i + 2) == '\xA8' || t.at(i + 2) == '\xA9'))
                width = 3;
            if (width > 0) {
                // Steps over the rest of a longer break, so that CR LF counts as one line end and
                // not two.
                i += width - 1;
                m_lineStarts.push_back(i + 1);
            }
        }
        return m_lineStarts;
    }

    int lineOfOffset(qsizetype offset)
    {
        const auto& starts = lineStarts();
        return static_cast<int>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    }

    // One line's bytes without its break (empty past the end).
    QByteArray lineText(size_t line0)
    {
        const auto& starts = lineStarts();
        if (line0 >= starts.size())
            return {};
        qsizetype end = line0 + 1 < starts.size() ? starts[line0 + 1] : m_text.size();
        const qsizetype begin = starts[line0];
        while (end > begin && (m_text.at(end - 1) == '\n' || m_text.at(end - 1) == '\r'))
            --end;
        return m_text.mid(begin, end - begin);
    }

    // The bytes of the character at a parser mark (columns count characters).
    QByteArray charAt(const yaml_mark_t& mark)
    {
        const QByteArray line = lineText(mark.line);
        size_t column = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            // A continuation byte belongs to the character before it and does not add a column.
            if ((static_cast<unsigned char>(line.at(i)) & 0xC0) == 0x80)
                continue;
            // Gives back the first byte alone, which is enough for isQuoteAt to recognise an ASCII
            // quote.
            if (column++ == mark.column)
                return line.mid(i, 1);
        }
        return {};
    }

    bool isQuoteAt(const yaml_mark_t& mark)
    {
        const QByteArray c = charAt(mark);
        return c == "\"" || c == "'";
    }

    // The parser stopped inside the indentation of a line indented with a tab.
    bool tabIndents(const yaml_mark_t& mark)
    {
        const QByteArray line = lineText(mark.line);
        qsizetype indent = 0;
        while (indent < line.size() && (line.at(indent) == ' ' || line.at(indent) == '\t'))
            ++indent;
        // The end of the indentation still counts: with three blanks, a stop at columns 0 to 3
        // qualifies, provided one of those blanks is a tab.
        return mark.column <= static_cast<size_t>(indent) && line.left(indent).contains('\t');
    }

    // A quoted text over these lines holds what reads as entries of the
    // document ("name: value" or "- item" on a line of its own).
    bool swallowsEntries(size_t firstLine0, size_t lastLine0)
    {
        // After a colon a blank or the line's end must follow, so "a: 1" is an entry and "10:30"
        // is not. A line that begins with a comment sign or a quote is not taken for one.
        static const std::regex entry(R"(^[ \t]*(-[ \t]|[^ \t:#'"-][^:]*:([ \t]|$)))");
        // Begins below the first line, which holds the opening quote and usually the key it
        // belongs to.
        for (size_t l = firstLine0 + 1; l <= lastLine0; ++l) {
            const QByteArray text = lineText(l);
            if (std::regex_search(text.constData(), text.constData() + text.size(), entry))
                return true;
        }
        return false;
    }

    void expect(yaml_event_type_t type)
    {
        auto ev = next();
        if (ev->event.type != type)
            fail("unexpected YAML structure", ev->event.start_mark.line);
    }

    // Every alias copies its anchor's whole tree; a few lines of aliases to
    // aliases would otherwise grow into billions of nodes. The count of nodes
    // produced, aliases expanded, is capped, and so is the depth an alias adds.
    void produced(size_t nodes, size_t line0)
    {
        m_produced += nodes;
        // The copies held by anchors count on top of the tree: an anchored list of ten plain
        // scalars is 11 nodes produced and 11 stored, 22 against the limit.
        if (m_produced + m_storedNodes > kMaxNodes)
            fail("too many nodes (alias expansion)", line0);
    }

    // A few nodes can still carry megabytes each: the text of every scalar
    // and key produced, an alias counting its anchor's text again, is capped
    // too. Without anchors a document produces at most one and a half times
    // the text it holds (an escape such as \L widens from two bytes to three).
    void producedBytes(size_t bytes, size_t line0)
    {
        m_producedBytes += bytes;
        if (m_producedBytes + m_storedBytes > m_maxBytes)
            fail("too much text (alias expansion)", line0);
    }

    // The running totals at the moment a node begins. remember() subtracts them from the totals at
    // its end to get what that node produced, aliases inside it included.
    struct Start {
        size_t nodes;
        size_t bytes;
    };
    Start start() const { return {m_produced, m_producedBytes}; }

    // An anchor keeps a copy of its value beside the tree; anchors nested
    // around one long text would each hold it again. Those copies count
    // against the same caps (a redefined anchor frees its old copy).
    void remember(const yaml_char_t* anchor, const Json& value, Start first, int height, size_t line0)
    {
        if (!anchor)
            return;
        Anchor& slot = m_anchors[reinterpret_cast<const char*>(anchor)];
        // A name seen for the first time has a fresh slot of zeros, so subtracting changes
        // nothing; for a redefined anchor it takes the old copy off the totals.
        m_storedNodes -= slot.nodes;
        m_storedBytes -= slot.bytes;
        slot = Anchor{Json(), m_produced - first.nodes, m_producedBytes - first.bytes, height};
        m_storedNodes += slot.nodes;
        m_storedBytes += slot.bytes;
        // Adds nothing and just runs the limit tests with the new stored totals. They come before
        // the value is copied, so a copy beyond the limits is refused before memory is spent on
        // it.
        produced(0, line0);
        producedBytes(0, line0);
        slot.value = value;
    }

    // Tags are settled first: int, float and bool accept text that fits their pattern, str keeps
    // the text as it is, and null ignores it. A tag that does not fit, or is not known here, is an
    // error and does not fall back to a string.
    Json scalar(const yaml_event_t& e)
    {
        std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        std::string tag = e.data.scalar.tag ? reinterpret_cast<const char*>(e.data.scalar.tag) : "";
        if (!tag.empty() && tag != "!") {
            if (tag == "tag:yaml.org,2002:str")
                return Json(text);
            if (tag == "tag:yaml.org,2002:int" && std::regex_match(text, intRe()))
                return makeInt(text);
            if (tag == "tag:yaml.org,2002:float" && (std::regex_match(text, floatRe()) || std::regex_match(text, intRe())))
                return makeFloat(text);
            if (tag == "tag:yaml.org,2002:bool" && std::regex_match(text, boolRe()))
                return resolvePlainScalar(text);
            if (tag == "tag:yaml.org,2002:null")
                return Json();
            fail("could not determine a constructor for the tag " + tag, e.start_mark.line);
        }
        // Quoted and block scalars are strings whatever they hold: 12 in quotes stays text, while
        // a plain 12 becomes a number.
        if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || tag == "!")
            return Json(text);
        return resolvePlainScalar(text);
    }

    // Builds the value that begins with the given event and reads on up to its matching end event.
    // On return m_height holds the height of that value, which the caller has to pick up before it
    // builds the next one.
    Json node(const EventHolder& ev)
    {
        const yaml_event_t& e = ev.event;
        // Each nesting level is a call here; a damaged file of brackets must
        // end in an error, not in a stack overflow.
        struct DepthGuard {
            int& depth;
            ~DepthGuard() { --depth; }
        } guard {++m_depth};
        // m_depth already counts this node, so the root is at depth 1. The guard lowers it again
        // on a normal return and on a throw.
        if (m_depth > kMaxDepth)
            fail("too deeply nested", e.start_mark.line);
        const Start first = start();
        switch (e.type) {
        case YAML_SCALAR_EVENT: {
            produced(1, e.start_mark.line);
            producedBytes(e.data.scalar.length, e.start_mark.line);
            Json v = scalar(e);
            m_height = 1;
            remember(e.data.scalar.anchor, v, first, m_height, e.start_mark.line);
            return v;
        }
        case YAML_ALIAS_EVENT: {
            // An anchor is stored once its value is complete. An alias inside its own anchor's
            // value is therefore not found, unless the name was defined before, and no value can
            // contain itself.
            auto it = m_anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
            if (it == m_anchors.end())
                fail("found undefined alias", e.start_mark.line);
            produced(it->second.nodes, e.start_mark.line);
            producedBytes(it->second.bytes, e.start_mark.line);
            // The alias itself takes one level, which its height counts again, hence the minus
            // one. At depth 999 an anchored list of scalars (height 2) reaches 1000 and passes; a
            // height of 3 is refused.
            if (m_depth - 1 + it->second.height > kMaxDepth)
                fail("too deeply nested", e.start_mark.line);
            // No child is built here to set the height, so the anchor's stored one is passed up.
            m_height = it->second.height;
            return it->second.value;
        }
        case YAML_SEQUENCE_START_EVENT: {
            produced(1, e.start_mark.line);
            Json arr = Json::array();
            int height = 0;
            while (true) {
                auto child = next();
                if (child->event.type == YAML_SEQUENCE_END_EVENT)
                    break;
                arr.push_back(node(*child));
                // The call just made left the child's height in m_height; the next child will
                // overwrite it.
                height = std::max(height, m_height);
            }
            // An empty sequence has height 1, the same as a scalar.
            m_height = height + 1;
            remember(e.data.sequence_start.anchor, arr, first, m_height, e.start_mark.line);
            return arr;
        }
        case YAML_MAPPING_START_EVENT: {
            produced(1, e.start_mark.line);
            Json obj = Json::object();
            int height = 0;
            // ordered_json looks keys up by a linear scan; an index keeps a
            // mapping with thousands of keys linear to load.
            auto& items = obj.get_ref<Json::object_t&>();
            std::unordered_map<std::string, size_t> positions;
            // Restricts the index to the root mapping, and there to block style; nested mappings
            // are at depth 2 or more.
            const bool indexed = m_index && m_depth == 1 && e.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE;
            while (true) {
                auto keyEv = next();
                if (keyEv->event.type == YAML_MAPPING_END_EVENT)
                    break;
                std::string key;
                if (keyEv->event.type == YAML_SCALAR_EVENT) {
                    // A scalar key does not pass through node(), so its text has to be counted
                    // here.
                    producedBytes(keyEv->event.data.scalar.length, keyEv->event.start_mark.line);
                    // Keys are kept as written and not typed: 1 and yes stay the texts "1" and
                    // "yes".
                    key.assign(reinterpret_cast<const char*>(keyEv->event.data.scalar.value), keyEv->event.data.scalar.length);
                } else if (keyEv->event.type == YAML_ALIAS_EVENT) {
                    Json k = node(*keyEv);
                    if (k.is_object() || k.is_array())
                        fail("found unhashable key", keyEv->event.start_mark.line);
                    // An alias may stand for a typed value, and its JSON text then serves as the
                    // key: an anchored number 5 gives "5".
                    key = k.is_string() ? k.get<std::string>() : k.dump();
                } else {
                    fail("found unhashable key", keyEv->event.start_mark.line);
                }
                auto valueEv = next();
                // Runs while both events are alive and before key is moved away below. A repeated
                // key gets an entry for each place it occurs, although the mapping keeps one value
                // for it.
                if (indexed && keyEv->event.type == YAML_SCALAR_EVENT)
                    m_index->entries.push_back(entryOf(keyEv->event, valueEv->event, key));
                Json value = node(*valueEv);
                height = std::max(height, m_height);
                // Later duplicates win, keeping the first key's position.
                auto known = positions.find(key);
                // With a: 1, b: 2, a: 3 the result is a: 3, b: 2.
                if (known != positions.end()) {
                    (items.begin() + static_cast<std::ptrdiff_t>(known->second))->second = std::move(value);
                } else {
                    // The present size is the position the new item is about to get. The key is
                    // copied here because the next line moves it out.
                    positions.emplace(key, items.size());
                    items.emplace_back(std::move(key), std::move(value));
                }
            }
            m_height = height + 1;
            remember(e.data.mapping_start.anchor, obj, first, m_height, e.start_mark.line);
            return obj;
        }
        default:
            fail("unexpected YAML event", e.start_mark.line);
        }
    }

    // Works from the key's event and the first event of its value, so it can tell a scalar from a
    // list or mapping without reading on. The recorded line counts from 0, unlike the lines in
    // errors.
    static TopLevelEntry entryOf(const yaml_event_t& k, const yaml_event_t& v, const std::string& key)
    {
        TopLevelEntry entry;
        entry.key = key;
        entry.line = static_cast<int>(k.start_mark.line);
        // True for an entry such as "a: 1" that starts in the first column and ends on its own
        // line. A quoted key, an anchor or tag on either side, an alias, a nested value or a text
        // over several lines makes it false.
        entry.oneLine = k.start_mark.column == 0 && k.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
                        !k.data.scalar.anchor && !k.data.scalar.tag && v.type == YAML_SCALAR_EVENT &&
                        !v.data.scalar.anchor && !v.data.scalar.tag && v.start_mark.line == k.start_mark.line &&
                        v.end_mark.line == k.start_mark.line;
        return entry;
    }

    // Declared before m_holder and so destroyed after it: the parser points into these bytes as
    // long as it exists.
    QByteArray m_text;
    TopLevelIndex* m_index = nullptr;
    ParserHolder m_holder;
    // The event last read: a quoted scalar's lines tell where a quote left open began.
    struct LastEvent {
        bool quoted = false;
        size_t startLine = 0;
        size_t endLine = 0;
    } m_last;
    std::vector<qsizetype> m_lineStarts;
    // Beside the value, the cost of using it again: an alias adds these nodes and bytes to the
    // totals without walking the tree.
    struct Anchor {
        Json value;
        size_t nodes = 0;
        size_t bytes = 0;
        int height = 0;
    };
    std::map<std::string, Anchor> m_anchors;
    // Bounds the recursion in node() and, through the heights of aliases, the depth of the
    // finished tree, which emitNode also walks recursively.
    static constexpr int kMaxDepth = 1000;
    static constexpr size_t kMaxNodes = 1000000;
    int m_depth = 0;
    int m_height = 0;        // height of the node last returned
    size_t m_produced = 0;
    size_t m_maxBytes;
    size_t m_producedBytes = 0;
    size_t m_storedNodes = 0;  // held by the anchors' copies
    size_t m_storedBytes = 0;
};

// ---- writer ---------------------------------------------------------------

struct EmitterHolder {
    yaml_emitter_t emitter;
    QByteArray out;
    EmitterHolder()
    {
        yaml_emitter_initialize(&emitter);
        // libyaml keeps this address and writes through it, so a holder must stay where it was
        // built and not be copied or moved.
        yaml_emitter_set_output(&emitter, &EmitterHolder::write, this);
        // Characters beyond ASCII are written as they are and not as escapes; the negative width
        // below keeps long lines from being folded.
        yaml_emitter_set_unicode(&emitter, 1);
        yaml_emitter_set_width(&emitter, -1);
        yaml_emitter_set_indent(&emitter, 2);
    }
    ~EmitterHolder() { yaml_emitter_delete(&emitter); }
    static int write(void* data, unsigned char* buffer, size_t size)
    {
        static_cast<EmitterHolder*>(data)->out.append(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(size));
        // Tells libyaml that the write succeeded; 0 would end the output with an error.
        return 1;
    }
    // The emitter takes over the event even when it fails, so callers do not delete it and can
    // reuse the variable for the next one.
    void emit(yaml_event_t& ev)
    {
        if (!yaml_emitter_emit(&emitter, &ev))
            throw YamlError(emitter.problem ? emitter.problem : "YAML emit failed", 0);
    }
};

void emitScalar(EmitterHolder& h, const std::string& text, bool mustQuote)
{
    yaml_event_t ev;
    // Leaves the choice to libyaml, which writes the text plain where the syntax allows it and
    // quotes it otherwise.
    yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
    if (mustQuote)
        style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    // Overrides the quotes chosen above. A literal block reads back as a string whatever it holds,
    // so the protection that mustQuote asks for is kept.
    if (text.find('\n') != std::string::npos)
        style = YAML_LITERAL_SCALAR_STYLE;
    // The two 1 flags say that the tag may be left out in plain and in quoted form; with no tag
    // given, libyaml would refuse the scalar without them.
    yaml_scalar_event_initialize(&ev, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.c_str())),
                                 static_cast<int>(text.size()), 1, 1, style);
    h.emit(ev);
}

// Walks the tree depth first and sends a start event, the children and an end event for each list
// or mapping. Values that JSON text could not hold, such as binary data, end in an error.
void emitNode(EmitterHolder& h, const Json& v)
{
    yaml_event_t ev;
    switch (v.type()) {
    case Json::value_t::null: emitScalar(h, "null", false); break;
    case Json::value_t::boolean: emitScalar(h, v.get<bool>() ? "true" : "false", false); break;
    case Json::value_t::number_integer: emitScalar(h, std::to_string(v.get<std::int64_t>()), false); break;
    case Json::value_t::number_unsigned: emitScalar(h, std::to_string(v.get<std::uint64_t>()), false); break;
    case Json::value_t::number_float: {
        double d = v.get<double>();
        // These spellings are the ones floatRe matches, so NaN and the infinities read back as
        // floats.
        if (std::isnan(d)) emitScalar(h, ".nan", false);
        else if (std::isinf(d)) emitScalar(h, d > 0 ? ".inf" : "-.inf", false);
        else emitScalar(h, json::formatDouble(d), false);
        break;
    }
    case Json::value_t::string: {
        const std::string& s = v.get_ref<const std::string&>();
        // A plain scalar that would read back as something else must be quoted.
        bool quote = !resolvePlainScalar(s).is_string();
        // The string "yes" would read back as a boolean and "007" as an integer, so both are
        // written in quotes.
        emitScalar(h, s, quote);
        break;
    }
    case Json::value_t::array:
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        h.emit(ev);
        for (const auto& item : v)
            emitNode(h, item);
        yaml_sequence_end_event_initialize(&ev);
        h.emit(ev);
        break;
    case Json::value_t::object:
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        h.emit(ev);
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Keys get the same test as values, so a key such as "12" or "null" is written in
            // quotes and cannot be taken for another type by a reader that types its keys.
            emitScalar(h, it.key(), !resolvePlainScalar(it.key()).is_string());
            emitNode(h, it.value());
        }
        yaml_mapping_end_event_initialize(&ev);
        h.emit(ev);
        break;
    default:
        throw YamlError("unsupported value", 0);
    }
}

} // namespace

// Tries null, boolean, integer and float in that order and leaves the rest a string. The writer
// depends on this result, so a change to the rules here also changes which strings dump() puts in
// quotes.
Json resolvePlainScalar(const std::string& text)
{
    if (text.empty())
        return Json();
    const char c = text[0];
    // Most values are plain words: they are told apart by their first
    // character before any pattern runs.
    if (text == "~" || text == "null" || text == "Null" || text == "NULL")
        return Json();
    // The first character is a cheap test that spares other texts the pattern.
    if (std::string("yYnNtTfFoO").find(c) != std::string::npos && std::regex_match(text, boolRe())) {
        char f = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
        // Both on and off begin with o; among the words the pattern lets through, the one with two
        // letters that ends in n is on.
        bool value = f == 'y' || f == 't' || (f == 'o' && text.size() == 2 && std::tolower(text[1]) == 'n');
        return Json(value);
    }
    // Integers go first; 12 is settled here, while 12.0 fails this pattern and is left to the
    // float test.
    if (std::string("-+0123456789").find(c) != std::string::npos && std::regex_match(text, intRe()))
        return makeInt(text);
    if (std::string("-+0123456789.").find(c) != std::string::npos && std::regex_match(text, floatRe()))
        return makeFloat(text);
    return Json(text);
}

QByteArray read_file(const QString& path)
{
    return durable::read_regular_file(path, MAX_FILE_BYTES);
}

namespace {

// A line of 0 stands for a fault without a known place, and the words are then given alone.
QString causeText(Problem problem, int line)
{
    const QString words = problem_words(problem) + QLatin1Char('.');
    return line > 0 ? QStringLiteral("%1번째 줄: %2").arg(line).arg(words) : words;
}

} // namespace

// The kind is worked out from the wording of the detail, so rewording a message passed here can
// change the Problem a caller sees.
YamlError::YamlError(const std::string& detail, int line)
    : InvalidValueError(causeText(classify(detail), line)), m_line(line), m_problem(classify(detail)), m_detail(detail)
{
}

YamlError::YamlError(const std::string& detail, int line, Problem problem)
    : InvalidValueError(causeText(problem, line)), m_line(line), m_problem(problem), m_detail(detail)
{
}

// Keeps the line, kind and detail of the cause and replaces just the message, so code that asks
// for those gets the same answers after the rewrap.
YamlError::YamlError(const YamlError& cause, const QString& message)
    : InvalidValueError(message), m_line(cause.m_line), m_problem(cause.m_problem), m_detail(cause.m_detail)
{
}

// The first match wins, so the order belongs to the rule: a message with both "flow mapping" and
// "simple key" is told as Brackets and not as Layout. A text that matches nothing is plain Syntax.
Problem classify(const std::string& detail)
{
    // The loader's own refusals first, then libyaml's contexts and problems.
    if (mentions(detail, {"alias expansion"}))
        return Problem::Aliases;
    if (mentions(detail, {"too deeply nested"}))
        return Problem::TooDeep;
    if (mentions(detail, {"undefined alias"}))
        return Problem::UndefinedAlias;
    if (mentions(detail, {"UTF-8", "control characters", "Unicode", "octet", "encoding"}))
        return Problem::Encoding;
    if (mentions(detail, {"constructor for the tag", "a tag", "tag handle"}))
        return Problem::Tag;
    if (mentions(detail, {"flow sequence", "flow mapping", "',' or ']'", "',' or '}'"}))
        return Problem::Brackets;
    if (mentions(detail, {"quoted scalar"}))
        return Problem::Quotes;
    if (mentions(detail, {"block mapping", "block sequence", "mapping values", "expected key", "expected ':'",
                          "simple key", "'-' indicator", "tab", "indentation", "unhashable key"}))
        return Problem::Layout;
    return Problem::Syntax;
}

// The words come without a final full stop; causeText and unreadable_file_message add it.
QString problem_words(Problem problem)
{
    switch (problem) {
    case Problem::Syntax: return QStringLiteral("YAML 형식에 맞지 않는 내용이 있습니다");
    case Problem::Brackets: return QStringLiteral("괄호 [ ] 또는 { }의 짝이 맞지 않습니다");
    case Problem::Quotes: return QStringLiteral("따옴표가 닫히지 않았습니다");
    case Problem::Layout: return QStringLiteral("들여쓰기나 ':', '-'의 위치가 맞지 않습니다");
    case Problem::Encoding: return QStringLiteral("UTF-8이 아닌 글자나 제어 문자가 있습니다");
    case Problem::Aliases:
        return QStringLiteral("앵커(&)와 별칭(*)이 지나치게 많이 펼쳐지는 내용이어서 읽지 않았습니다");
    case Problem::TooDeep: return QStringLiteral("항목이 지나치게 깊이 겹쳐 있어 읽지 않았습니다");
    case Problem::UndefinedAlias: return QStringLiteral("앞에서 정의되지 않은 별칭(*)이 있습니다");
    case Problem::Tag: return QStringLiteral("읽을 수 없는 태그(!)가 있습니다");
    case Problem::Unreadable: return QStringLiteral("일반 파일이 아니거나 너무 크거나 읽을 권한이 없습니다");
    case Problem::NotMapping: return QStringLiteral("'이름: 값' 목록 형식이 아닙니다");
    case Problem::Tab: return QStringLiteral("들여쓰기에 탭 문자가 있습니다(YAML은 스페이스로만 들여씁니다)");
    case Problem::Utf16: return QStringLiteral("UTF-8이 아닌 UTF-16으로 저장된 파일입니다");
    case Problem::Folder: return QStringLiteral("파일이 있어야 할 자리에 같은 이름의 폴더가 있습니다");
    case Problem::NotAFile:
        return QStringLiteral("파일이 있어야 할 자리에 일반 파일이 아닌 것(파이프나 장치 파일)이 있습니다");
    }
    // Reached by a value outside the enum. With no default case above, the compiler can warn when
    // a new kind is not handled.
    return QStringLiteral("YAML 형식에 맞지 않는 내용이 있습니다");
}

const char* problem_name(Problem problem)
{
    switch (problem) {
    case Problem::Syntax: return "syntax";
    case Problem::Brackets: return "brackets";
    case Problem::Quotes: return "quotes";
    case Problem::Layout: return "layout";
    case Problem::Encoding: return "encoding";
    case Problem::Aliases: return "alias expansion";
    case Problem::TooDeep: return "nesting depth";
    case Problem::UndefinedAlias: return "undefined alias";
    case Problem::Tag: return "tag";
    case Problem::Unreadable: return "unreadable file";
    case Problem::NotMapping: return "not a mapping";
    case Problem::Tab: return "tab indentation";
    case Problem::Utf16: return "utf-16";
    case Problem::Folder: return "folder in place of the file";
    case Problem::NotAFile: return "special file in place of the file";
    }
    return "syntax";
}

// Looks at the path itself to tell why it could not be read. A regular file gives the general
// Unreadable, since its type then explains nothing.
Problem unreadable_problem(const QString& path)
{
    // As read_file opens it: through a link.
    struct stat st {};
    // A path that cannot be examined, a missing one included, gets the general kind.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return Problem::Unreadable;
    if (S_ISDIR(st.st_mode))
        return Problem::Folder;
    return S_ISREG(st.st_mode) ? Problem::Unreadable : Problem::NotAFile;
}

QString edit_remedy(Problem problem, int line)
{
    switch (problem) {
    case Problem::Utf16: return QStringLiteral("파일을 UTF-8로 다시 저장");
    case Problem::Tab: return QStringLiteral("그 줄의 탭을 스페이스로 바꿔 저장");
    case Problem::Encoding:
        // With no known line the general advice at the end is given instead.
        if (line > 0)
            return QStringLiteral("그 줄을 고쳐 UTF-8로 저장");
        break;
    default: break;
    }
    return line > 0 ? QStringLiteral("그 줄을 고쳐 저장") : QStringLiteral("파일을 고쳐 저장");
}

// Puts together the place, the cause and, if given, what to do next. A line of 0 drops the line
// number from the sentence.
QString unreadable_file_message(const QString& fileName, Problem problem, int line, const QString& todo)
{
    const QString where = line > 0 ? QStringLiteral("%1 파일의 %2번째 줄을 읽을 수 없습니다").arg(fileName).arg(line)
                                   : QStringLiteral("%1 파일을 읽을 수 없습니다").arg(fileName);
    QString text = where + QStringLiteral(": ") + problem_words(problem) + QLatin1Char('.');
    if (!todo.isEmpty())
        text += QLatin1Char(' ') + todo;
    return text;
}

// Chooses by the error's actual type: a YamlError supplies its kind and line, a ReadError its own
// words, and another exception is told as a syntax problem without a line.
QString unreadable_file_message(const QString& fileName, const std::exception& error, const QString& todo)
{
    if (const auto* yaml = dynamic_cast<const YamlError*>(&error))
        return unreadable_file_message(fileName, yaml->problem(), yaml->line(), todo);
    if (const auto* read = dynamic_cast<const durable::ReadError*>(&error)) {
        // Its words already name the file and the cause.
        return todo.isEmpty() ? read->message() : read->message() + QLatin1Char(' ') + todo;
    }
    return unreadable_file_message(fileName, Problem::Syntax, 0, todo);
}

// Reading and parsing have separate try blocks, so that each failure keeps its own type while its
// message gains the file name or the advice.
Json load_file(const QString& path, const QString& todo)
{
    const QString name = QFileInfo(path).fileName();
    QByteArray bytes;
    try {
        bytes = read_file(path);
    } catch (const durable::ReadError& error) {
        // Throws the same type with the same errno value, so callers that tell causes apart by it
        // are not affected.
        throw durable::ReadError(unreadable_file_message(name, error, todo), error.errnoValue());
    }
    try {
        return load(bytes);
    } catch (const YamlError& error) {
        throw YamlError(error, unreadable_file_message(name, error, todo));
    }
}

Json load(const QByteArray& text)
{
    Loader loader(text);
    return loader.run();
}

Json load(const QByteArray& text, TopLevelIndex& index)
{
    // Emptied before the load, so that no entries of an earlier text remain.
    index.entries.clear();
    Loader loader(text, &index);
    Json root = loader.run();
    if (!root.is_object())
        index.entries.clear();
    return root;
}

// libyaml demands this order: stream start, document start, one root value, document end, stream
// end. It also buffers what it writes, so the output is taken after the last event.
QByteArray dump(const Json& value)
{
    EmitterHolder h;
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    h.emit(ev);
    // The final 1 marks the document start as implicit, so no line of three dashes is asked for.
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    h.emit(ev);
    emitNode(h, value);
    yaml_document_end_event_initialize(&ev, 1);
    h.emit(ev);
    yaml_stream_end_event_initialize(&ev);
    h.emit(ev);
    return h.out;
}

} // namespace qo::yaml
