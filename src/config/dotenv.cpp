#include "config/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "korbal_base/log.hpp"

namespace korbal::indexer::dotenv {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t';
}
bool is_key_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Splits the text into logical lines: a quoted value may run over several physical lines,
// which are joined with their line feeds. Returns false when the text ends inside quotes.
bool next_logical_line(std::string_view& rest, std::string& line) {
  line.clear();
  enum class Quote { None, Single, Double } quote = Quote::None;
  bool escaped = false;
  bool comment = false;
  bool after_space = true;
  while (!rest.empty()) {
    char c = rest.front();
    rest.remove_prefix(1);
    if (c == '\n') {
      if (quote == Quote::None) return true;
      line += c;
      comment = false;
      continue;
    }
    line += c;
    if (comment) continue;
    if (escaped) {
      escaped = false;
    } else if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
    } else if (quote == Quote::Double) {
      if (c == '\\')
        escaped = true;
      else if (c == '"')
        quote = Quote::None;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '\'') {
      quote = Quote::Single;
    } else if (c == '"') {
      quote = Quote::Double;
    } else if (c == '#' && after_space) {
      comment = true;
    }
    after_space = is_space(c) && quote == Quote::None;
  }
  return quote == Quote::None;
}

class LineParser {
 public:
  LineParser(const std::map<std::string, std::string>& earlier, const char* (*lookup)(const char*))
      : earlier_(earlier), lookup_(lookup) {}

  // An entry, nothing for a blank or comment line, or false for a line that does not parse.
  bool parse(std::string_view line, std::optional<Entry>& out) {
    out.reset();
    // One carriage return before the line's end, a line feed or the end of the text alike, belongs
    // to that end (a CRLF file); any other is part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    skip_space(line);
    if (line.empty() || line.front() == '#') return true;
    std::string key;
    if (!parse_key(line, key)) return false;
    skip_space(line);
    if (key == "export" && !line.starts_with('=')) {
      if (!parse_key(line, key)) return false;
      skip_space(line);
    }
    if (!line.starts_with('=')) return false;
    line.remove_prefix(1);
    skip_space(line);
    std::string value;
    if (!line.empty() && line.front() != '#' && !parse_value(line, value)) return false;
    out.emplace(std::move(key), std::move(value));
    return true;
  }

 private:
  static void skip_space(std::string_view& s) {
    while (!s.empty() && (is_space(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  }

  static bool parse_key(std::string_view& s, std::string& key) {
    if (s.empty() || !is_key_start(s.front())) return false;
    std::size_t n = 1;
    while (n < s.size() && is_key_char(s[n])) ++n;
    key.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
  }

  std::string variable(const std::string& name) const {
    if (const char* v = lookup_(name.c_str())) return v;
    if (auto it = earlier_.find(name); it != earlier_.end()) return it->second;
    return {};
  }

  // Reads a `$NAME` or `${NAME}` reference; `s` starts after the "$".
  bool substitute(std::string_view& s, std::string& out) const {
    if (s.starts_with('{')) {
      auto close = s.find('}');
      if (close == std::string_view::npos) return false;
      out += variable(std::string(s.substr(1, close - 1)));
      s.remove_prefix(close + 1);
      return true;
    }
    std::size_t n = 0;
    while (n < s.size() && is_name_char(s[n])) ++n;
    out += variable(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    return true;
  }

  static bool escape(char c, std::string& out) {
    switch (c) {
      case '\\':
      case '\'':
      case '"':
      case '$':
      case ' ':
        out += c;
        return true;
      case 'n':
        out += '\n';
        return true;
      default:
        return false;
    }
  }

  // A value is a run of unquoted, single-quoted and double-quoted pieces. After the first
  // unquoted space or tab only spaces, tabs and a "#" comment may follow.
  bool parse_value(std::string_view s, std::string& out) const {
    while (!s.empty()) {
      char c = s.front();
      s.remove_prefix(1);
      if (c == '\'') {
        auto close = s.find('\'');
        if (close == std::string_view::npos) return false;
        out += s.substr(0, close);
        s.remove_prefix(close + 1);
      } else if (c == '"') {
        for (;;) {
          if (s.empty()) return false;
          char d = s.front();
          s.remove_prefix(1);
          if (d == '"') break;
          if (d == '\\') {
            if (s.empty() || !escape(s.front(), out)) return false;
            s.remove_prefix(1);
          } else if (d == '$') {
            if (!substitute(s, out)) return false;
          } else {
            out += d;
          }
        }
      } else if (c == '\\') {
        if (s.empty() || !escape(s.front(), out)) return false;
        s.remove_prefix(1);
      } else if (c == '$') {
        if (!substitute(s, out)) return false;
      } else if (is_space(c)) {
        while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
        return s.empty() || s.front() == '#';
      } else {
        out += c;
      }
    }
    return true;
  }

  const std::map<std::string, std::string>& earlier_;
  const char* (*lookup_)(const char*);
};

}  // namespace

Result<void> parse(std::string_view text, std::vector<Entry>& entries, const char* (*lookup)(const char*)) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::map<std::string, std::string> earlier;
  LineParser parser(earlier, lookup);
  std::string line;
  std::optional<Entry> entry;
  std::size_t number = 0;
  while (!text.empty()) {
    bool closed = next_logical_line(text, line);
    ++number;
    if (!closed || !valid_utf8(line) || !parser.parse(line, entry))
      return fail("Error parsing line " + std::to_string(number));
    if (entry) {
      // Entries are applied in order and the first of a name wins, so a later reference sees
      // the first entry's value.
      earlier.emplace(entry->first, entry->second);
      entries.push_back(std::move(*entry));
    }
  }
  return {};
}

Result<std::filesystem::path> find(const std::filesystem::path& start) {
  for (auto dir = start;; dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return candidate;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return fail("cannot examine " + candidate.string() + ": " + std::strerror(errno));
    }
    if (dir == dir.parent_path()) return fail("no .env file found");
  }
}

std::optional<std::string> untrusted_because(uid_t owner, mode_t mode, uid_t user) {
  if (!S_ISREG(mode)) return "it is not a regular file";
  if (owner != user && owner != 0)
    return fmt::format("it is owned by user {}, neither the user running the service ({}) nor root", owner,
                       user);
  if ((mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("it is writable by {} (mode {:o})", (mode & S_IWOTH) != 0 ? "others" : "its group",
                       mode & 07777);
  return std::nullopt;
}

Result<std::filesystem::path> load() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("cannot read the working directory: " + ec.message());
  auto path = find(cwd);
  if (!path) return path;
  // The file's owner and mode are those of the file opened and read, not of a name that may be
  // replaced meanwhile. Opened without blocking, so that a pipe put in its place is refused by
  // the check below instead of holding the start for ever; a regular file reads as usual.
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot read " + path->string() + ": " + std::strerror(errno));
  std::string text;
  {
    struct Close {
      int fd;
      ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("cannot examine " + path->string() + ": " + std::strerror(errno));
    if (auto why = untrusted_because(st.st_uid, st.st_mode, ::geteuid())) {
      korbal::log::target("korbal_program_indexer::config")
          ->warn("Skipped the .env file {}: {}; no .env file is loaded", path->string(), *why);
      return fail("skipped " + path->string() + ": " + *why);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot read " + path->string() + ": " + std::strerror(errno));
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::vector<Entry> entries;
  // A value that is not valid UTF-8 counts as unset, here as when the entries are applied.
  auto parsed = parse(text, entries, [](const char* name) -> const char* {
    const char* value = std::getenv(name);
    return value != nullptr && valid_utf8(value) ? value : nullptr;
  });
  // Entries above a bad line are applied all the same.
  for (const auto& [key, value] : entries) {
    const char* current = std::getenv(key.c_str());
    if (current == nullptr || !valid_utf8(current)) ::setenv(key.c_str(), value.c_str(), 1);
  }
  if (!parsed) return std::unexpected(parsed.error());
  return path;
}

}  // namespace korbal::indexer::dotenv
