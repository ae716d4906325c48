/*
 * Reduces a URL to scheme, host and port, dropping user info, path, query and fragment; unparsable
 * text is replaced whole.
 */
#include "korbal_base/url.hpp"

#include <boost/url/parse.hpp>

namespace korbal {

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<invalid url>";
  std::string out(parsed->scheme());
  out += "://";
  out += parsed->encoded_host();
  if (parsed->has_port()) {
    out += ':';
    out += parsed->port();
  }
  return out;
}

}  // namespace korbal
