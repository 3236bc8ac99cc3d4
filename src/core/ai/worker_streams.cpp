#include "core/ai/worker_streams.h"

#include "core/child_io/memory_transport.h"

#include <QBuffer>

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace qo::ai {

namespace {

std::once_flag g_streamsOnce;
ProtocolStreams g_streams;

} // namespace

namespace {

// ---- checking a base64 PNG without building the picture ----------------------
// libpng's progressive reader takes the file piece by piece as the base64 is
// decoded and hands over one row at a time, so the check needs a few
// kilobytes whatever the image's size. It runs libpng's own decoder over
// every byte (chunk checksums, inflate, row filters), exactly the work a
// full decode does minus keeping the pixels.

struct PngCheck {
    bool ended = false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    char message[160] = {};
};

void pngFailed(png_structp png, png_const_charp message)
{
    auto* check = static_cast<PngCheck*>(png_get_progressive_ptr(png));
    if (check && message)
        std::snprintf(check->message, sizeof check->message, "%s", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

void pngInfo(png_structp png, png_infop info)
{
    auto* check = static_cast<PngCheck*>(png_get_progressive_ptr(png));
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &check->width, &check->height, &depth, &colour, &interlace, nullptr, nullptr);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
}

void pngRow(png_structp, png_bytep, png_uint_32, int) {}

void pngEnd(png_structp png, png_infop)
{
    static_cast<PngCheck*>(png_get_progressive_ptr(png))->ended = true;
}

// The value of each base64 character; 0xff for anything else ('=' too).
struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = 0xff;
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr Base64Table kBase64;

// Feeds the decoded bytes to libpng, checking the base64 as it goes (strict
// standard base64: no white space, no other alphabet, padding only at the
// end and only as much as the length needs). Only plain data lives in this
// frame, so libpng's longjmp out of an error leaves nothing undestroyed.
// 0: a complete PNG; 1: libpng refused it; 2: it ended early; 3: not base64.
int feedPng(const char* text, qsizetype length, PngCheck* check)
{
    if (length <= 0 || length % 4 != 0)
        return 3;
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    // The last quad may carry one or two '='; every other character is data.
    const qsizetype padding = in[length - 1] != '=' ? 0 : in[length - 2] != '=' ? 1 : 2;
    if (padding == 2 && length >= 3 && in[length - 3] == '=')
        return 3;
    const qsizetype whole = length - (padding ? 4 : 0); // the quads without padding

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, check, pngFailed, pngWarning);
    if (!png)
        return 1;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return 1;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return 1;
    }
    png_set_progressive_read_fn(png, check, pngInfo, pngRow, pngEnd);
    unsigned char chunk[16 * 1024];
    qsizetype i = 0;
    int outcome = 0;
    while (i < length && !check->ended) {
        size_t filled = 0;
        unsigned bad = 0;
        while (i < whole && filled + 3 <= sizeof chunk) {
            const unsigned a = kBase64.value[in[i]], b = kBase64.value[in[i + 1]], c = kBase64.value[in[i + 2]],
                           d = kBase64.value[in[i + 3]];
            bad |= a | b | c | d;
            const unsigned value = (a << 18) | (b << 12) | (c << 6) | d;
            chunk[filled++] = static_cast<unsigned char>(value >> 16);
            chunk[filled++] = static_cast<unsigned char>(value >> 8);
            chunk[filled++] = static_cast<unsigned char>(value);
            i += 4;
        }
        if (i == whole && padding && filled + 3 <= sizeof chunk) {
            const unsigned a = kBase64.value[in[i]], b = kBase64.value[in[i + 1]];
            const unsigned c = padding == 1 ? kBase64.value[in[i + 2]] : 0;
            bad |= a | b | c;
            const unsigned value = (a << 18) | (b << 12) | (c << 6);
            chunk[filled++] = static_cast<unsigned char>(value >> 16);
            if (padding == 1)
                chunk[filled++] = static_cast<unsigned char>(value >> 8);
            i = length;
        }
        if (bad & 0xc0u) {
            outcome = 3;
            break;
        }
        png_process_data(png, info, chunk, filled);
    }
    const bool ended = check->ended;
    png_destroy_read_struct(&png, &info, nullptr);
    if (outcome == 3)
        return 3;
    // Whatever the PNG did not need must still be base64.
    for (; i < whole; ++i)
        if (kBase64.value[in[i]] == 0xff)
            return 3;
    if (padding && i == whole) {
        if (kBase64.value[in[i]] == 0xff || kBase64.value[in[i + 1]] == 0xff
            || (padding == 1 && kBase64.value[in[i + 2]] == 0xff))
            return 3;
    }
    return ended ? 0 : 2;
}

} // namespace

QSize check_base64_png(const char* text, qsizetype length)
{
    PngCheck check;
    const int outcome = feedPng(text, length, &check);
    if (outcome == 3)
        throw InvalidValueError(QStringLiteral("Invalid base64 image data"));
    if (outcome == 1)
        throw InvalidValueError(QStringLiteral("Image data is not a readable PNG: %1")
                                    .arg(QString::fromLatin1(check.message[0] ? check.message : "not a PNG file")));
    if (outcome == 2)
        throw InvalidValueError(QStringLiteral("Image data is not a readable PNG: the file ends early"));
    return QSize(static_cast<int>(check.width), static_cast<int>(check.height));
}

PngImage PngImage::fromBase64(const QByteArray& base64Text)
{
    PngImage png;
    png.m_size = check_base64_png(base64Text.constData(), base64Text.size());
    png.m_base64 = base64Text;
    return png;
}

PngImage PngImage::fromBase64Shared(const std::shared_ptr<const std::string>& text)
{
    if (!text)
        throw InvalidValueError(QStringLiteral("Invalid base64 image data"));
    const auto length = static_cast<qsizetype>(text->size());
    PngImage png;
    png.m_size = check_base64_png(text->data(), length);
    png.m_base64 = QByteArray::fromRawData(text->data(), length);
    png.m_owner = text;
    return png;
}

namespace {

// The library's own tree builder, except for the texts of the top-level
// "images" list, which it moves out of the parser's buffer as they come.
class RequestReader : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

    explicit RequestReader(WorkerRequest& request) : Base(request.document), m_request(request) {}

    bool start_object(std::size_t length)
    {
        enter();
        return Base::start_object(length);
    }
    bool end_object()
    {
        --m_depth;
        return Base::end_object();
    }
    bool key(std::string& name)
    {
        if (m_depth == 1)
            m_imagesNext = name == "images";
        return Base::key(name);
    }
    bool start_array(std::size_t length)
    {
        enter();
        if (m_depth == 2 && m_imagesNext) {
            // A repeated key replaces the earlier list, as it does in a tree.
            m_request.images.clear();
            m_inImages = true;
        }
        return Base::start_array(length);
    }
    bool end_array()
    {
        if (m_depth == 2)
            m_inImages = false;
        --m_depth;
        return Base::end_array();
    }
    bool string(std::string& value)
    {
        if (m_inImages && m_depth == 2) {
            m_request.images.push_back(std::make_shared<const std::string>(std::move(value)));
            return true;
        }
        return Base::string(value);
    }

private:
    void enter()
    {
        if (++m_depth > json::MAX_NESTING)
            throw InvalidValueError(
                QStringLiteral("invalid JSON: nested deeper than %1 levels").arg(json::MAX_NESTING));
    }

    WorkerRequest& m_request;
    int m_depth = 0;
    bool m_imagesNext = false;
    bool m_inImages = false;
};

// A descriptor's bytes as the parser takes them, one buffer at a time: the
// request is parsed while it still arrives and is never held whole.
class DescriptorBytes {
public:
    explicit DescriptorBytes(int fd) : m_fd(fd) { refill(); }

    bool atEnd() const { return m_next == m_end; }
    char current() const { return *m_next; }
    void advance()
    {
        if (++m_next == m_end)
            refill();
    }
    // Appends the next `count` bytes to `out`; false when the input ends first.
    bool appendTo(std::string& out, std::size_t count)
    {
        while (count > 0) {
            if (atEnd())
                return false;
            const std::size_t n = std::min(count, static_cast<std::size_t>(m_end - m_next));
            out.append(m_next, n);
            m_next += n;
            count -= n;
            if (m_next == m_end)
                refill();
        }
        return true;
    }

private:
    void refill()
    {
        for (;;) {
            const ssize_t n = ::read(m_fd, m_buffer, sizeof m_buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw OsError(QStringLiteral("Standard input is not readable"), errno);
            m_next = m_buffer;
            m_end = m_buffer + n;
            return;
        }
    }

    int m_fd;
    char m_buffer[64 * 1024];
    const char* m_next = m_buffer;
    const char* m_end = m_buffer;
};

// The input iterator the library's parser reads through; the default one
// is the end.
class DescriptorIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    DescriptorIterator() = default;
    explicit DescriptorIterator(DescriptorBytes& bytes) : m_bytes(&bytes) {}

    char operator*() const { return m_bytes->current(); }
    DescriptorIterator& operator++()
    {
        m_bytes->advance();
        return *this;
    }
    bool operator==(const DescriptorIterator& other) const { return ended() == other.ended(); }
    bool operator!=(const DescriptorIterator& other) const { return !(*this == other); }

private:
    bool ended() const { return !m_bytes || m_bytes->atEnd(); }

    DescriptorBytes* m_bytes = nullptr;
};

// The byte counts of the images that follow the document, taken out of it.
std::vector<std::size_t> takeImageLengths(Json& document)
{
    std::vector<std::size_t> lengths;
    if (!document.is_object() || !document.contains("image_lengths"))
        return lengths;
    const Json list = std::move(document["image_lengths"]);
    document.erase("image_lengths");
    if (!list.is_array())
        throw InvalidValueError(QStringLiteral("Invalid worker request: image_lengths must be a list of byte counts"));
    for (const Json& length : list) {
        if (!length.is_number_unsigned() && !(length.is_number_integer() && length.get<std::int64_t>() >= 0))
            throw InvalidValueError(
                QStringLiteral("Invalid worker request: image_lengths must be a list of byte counts"));
        lengths.push_back(length.get<std::size_t>());
    }
    return lengths;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

} // namespace

WorkerRequest read_worker_request(int fd)
{
    WorkerRequest request;
    RequestReader reader(request);
    auto bytes = std::make_unique<DescriptorBytes>(fd);
    try {
        // Not strict: the parser stops at the document's end, where the
        // images may follow.
        Json::sax_parse(DescriptorIterator(*bytes), DescriptorIterator(), &reader, nlohmann::json::input_format_t::json,
                        false);
    } catch (const Json::parse_error& e) {
        throw InvalidValueError(std::string("invalid JSON: ") + e.what());
    }
    const std::vector<std::size_t> lengths = takeImageLengths(request.document);
    if (lengths.empty()) {
        while (!bytes->atEnd() && isJsonSpace(bytes->current()))
            bytes->advance();
        if (!bytes->atEnd())
            throw InvalidValueError(QStringLiteral("invalid JSON: text after the request"));
        return request;
    }
    if (bytes->atEnd() || bytes->current() != '\n')
        throw InvalidValueError(QStringLiteral("Invalid worker request: no line feed before the images"));
    bytes->advance();
    for (const std::size_t length : lengths) {
        auto text = std::make_shared<std::string>();
        text->reserve(std::min<std::size_t>(length, std::size_t(64) << 20));
        if (!bytes->appendTo(*text, length))
            throw InvalidValueError(QStringLiteral("Invalid worker request: the request ends inside its images"));
        request.images.push_back(std::move(text));
    }
    if (!bytes->atEnd())
        throw InvalidValueError(QStringLiteral("Invalid worker request: bytes after the images"));
    return request;
}

PngImage PngImage::fromCheckedBase64(const QByteArray& base64Text, QSize size)
{
    PngImage png;
    png.m_base64 = base64Text;
    png.m_size = size;
    return png;
}

ProtocolStreams protocol_streams()
{
    std::call_once(g_streamsOnce, [] {
        g_streams.input = 0;
        g_streams.output = ::dup(1);
        // Anything else that writes to descriptor 1 now lands on standard error.
        if (g_streams.output >= 0 && ::dup2(2, 1) < 0) {
            ::close(g_streams.output);
            g_streams.output = -1;
        }
    });
    return g_streams;
}

QByteArray result_line(const Json& result) { return json::dumpsBytes(result) + '\n'; }

void write_result(const Json& result, int fd)
{
    const QByteArray line = result_line(result);
    if (fd < 0)
        throw OsError(QStringLiteral("No standard output for the result"), EBADF);
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, static_cast<size_t>(line.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        throw OsError(QStringLiteral("Could not write the result: %1").arg(QString::fromLocal8Bit(std::strerror(errno))),
                      errno);
    }
}

} // namespace qo::ai
