#pragma once
// File names stored inside record files (the `images` list of a record's JSON)
// are read back later and joined to a record folder. Only a plain name may be
// joined: anything that could climb out of the folder, name another drive or
// stream, or be rewritten into a separator by a code-page conversion is refused.

#include <QString>

namespace qo::records {

// True for a single, plain file name: not empty, not "." or "..", no path
// separator of any system ("/", "\\", ":" — which also covers drive-letter and
// stream forms such as "C:x.png"), no look-alike slash that a conversion to a
// legacy code page turns into one, no control, format or line-separator
// character, and at most 255 bytes in UTF-8.
bool is_plain_file_name(const QString& name);

} // namespace qo::records
