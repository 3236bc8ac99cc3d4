/*
 * Converts a capture rectangle to JSON and back; reading turns down the whole value as soon as one
 * element does not fit an int.
 */
#include "core/child_io/capture_answer.h"

#include <cstdint>

namespace qo::capture {

Json rect_to_json(const std::optional<CaptureRect>& rect)
{
    if (!rect)
        return nullptr;
    return Json::array({(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]});
}

std::optional<CaptureRect> rect_from_json(const Json& value)
{
    if (!value.is_array() || value.size() != 4)
        return std::nullopt;
    CaptureRect rect{};
    for (size_t i = 0; i < 4; ++i) {
        const Json& item = value[i];
        if (!item.is_number_integer())
            return std::nullopt;
        // Unsigned numbers get their own check: read as a long long, 18446744073709551615 would
        // wrap to -1 and pass the range test below.
        if (item.is_number_unsigned()) {
            const auto number = item.get<unsigned long long>();
            if (number > static_cast<unsigned long long>(INT32_MAX))
                return std::nullopt;
            rect[i] = static_cast<int>(number);
            continue;
        }
        const auto number = item.get<long long>();
        if (number < INT32_MIN || number > INT32_MAX)
            return std::nullopt;
        rect[i] = static_cast<int>(number);
    }
    return rect;
}

} // namespace qo::capture
