// URL ingest's choices, without Python: the codec a URL's path or its response's type names, and
// the label a fetched stream is reported under.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qh7::fetch {

// The codec of a URL by its path's extension (a ".gz" after it set aside), else by the response's
// Content-Type (`content_type`, empty when absent); none when neither tells.
std::optional<std::string> infer_domain(std::string_view url, std::string_view content_type);

// The last part of the URL's path, or the URL itself when that is empty.
std::string label(std::string_view url);

}  // namespace qh7::fetch
