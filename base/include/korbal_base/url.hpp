#pragma once
// URLs in messages. RPC, broker and Redis URLs often carry credentials or API keys in their
// userinfo, path or query, so no message shows a URL whole.

#include <string>
#include <string_view>

namespace korbal {

// "scheme://host:port" of `url` (the port only when the URL names one); userinfo, path, query
// and fragment are left out. A text that does not parse as a URL becomes "<invalid url>".
std::string redact_url(std::string_view url);

}  // namespace korbal
