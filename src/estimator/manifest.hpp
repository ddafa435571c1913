// The registry rendered as one JSON document, built only from the exported registry queries,
// so that it shows exactly what a caller of those queries sees.
#pragma once

#include <string>
#include <string_view>

#include "virazo/common.h"

namespace qmx::estimator {

// Appends `text` as a JSON string: quote and backslash escaped, bytes 0x01 to 0x1F as
// \u00XX, every other byte (UTF-8 included) copied.
void add_string(std::string& document, std::string_view text);

// Replaces `document` with the manifest. A failing registry query ends it with that query's
// status; throws std::bad_alloc.
qmx_status_t render_manifest(std::string& document);

}  // namespace qmx::estimator
