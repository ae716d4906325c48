#include <cstring>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "block_reply.hpp"
#include "korbal_rpc_client_api/response.hpp"
#include "korbal_sdk/json/read.hpp"
#include "program_accounts_reply.hpp"

namespace korbal_rpc_client {

namespace bj = boost::json;
using korbal::sdk::Account;
using korbal::sdk::Pubkey;

ProgramAccounts::~ProgramAccounts() {
  constexpr std::size_t large = std::size_t{16} << 20;
  if (bytes_.capacity() + entries_.capacity() * sizeof(Entry) >= large) korbal::sdk::request_heap_trim();
}

ProgramAccounts ProgramAccounts::from_pairs(const std::vector<std::pair<Pubkey, Account>>& pairs) {
  std::string bytes;
  std::vector<Entry> entries;
  entries.reserve(pairs.size());
  for (const auto& [key, account] : pairs) {
    entries.push_back({key, account.lamports, account.owner, account.executable, account.rent_epoch,
                       bytes.size(), account.data.size()});
    bytes.append(reinterpret_cast<const char*>(account.data.data()), account.data.size());
  }
  return ProgramAccounts(std::move(bytes), std::move(entries));
}

Account ProgramAccounts::account(std::size_t i) const {
  const Entry& e = entries_[i];
  auto bytes = data(i);
  return Account{e.lamports, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), e.owner, e.executable,
                 e.rent_epoch};
}

std::vector<std::pair<Pubkey, Account>> ProgramAccounts::to_pairs() const {
  std::vector<std::pair<Pubkey, Account>> out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) out.emplace_back(entries_[i].pubkey, account(i));
  return out;
}

namespace detail {

namespace {

// Follows the parser through the result text and stops it at the first thing that is not an
// element of a top-level list of objects. Builds nothing; the parser itself checks the JSON as the
// tree parser does, with the tree's own limits.
struct ListOfObjects {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  std::size_t depth = 0;
  bool fits = true;

  // A value begins: at the top it must be the list, inside the list an object.
  bool begins(bool is_object) {
    if (depth == 0) fits = !is_object && fits;
    if (depth == 1) fits = is_object && fits;
    return fits;
  }
  bool scalar() { return depth >= 2 || (fits = false); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return begins(true) && ++depth; }
  bool on_object_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_array_begin(bj::error_code&) { return begins(false) && ++depth; }
  bool on_array_end(std::size_t, bj::error_code&) { return --depth, true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return scalar(); }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return scalar(); }
  bool on_number_part(bj::string_view, bj::error_code&) { return scalar(); }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return scalar(); }
  bool on_double(double, bj::string_view, bj::error_code&) { return scalar(); }
  bool on_bool(bool, bj::error_code&) { return scalar(); }
  bool on_null(bj::error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Whether `text` is one JSON value, a list whose elements are all objects, within `max_depth`.
bool is_list_of_objects(std::string_view text, std::size_t max_depth) {
  bj::parse_options options;
  options.max_depth = max_depth;
  bj::basic_parser<ListOfObjects> parser(options);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size() && parser.handler().fits;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The elements of a list of objects already checked by is_list_of_objects, one after another.
class Elements {
 public:
  explicit Elements(std::string_view list) : s_(list), i_(1) {}

  // The next element's position and length in the list's text; none after the last.
  std::optional<std::pair<std::size_t, std::size_t>> next() {
    skip_space();
    if (s_[i_] == ',') {
      ++i_;
      skip_space();
    }
    if (s_[i_] != '{') return std::nullopt;  // the closing bracket
    const std::size_t begin = i_;
    std::size_t depth = 0;
    for (;; ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        i_ = closing_quote(i_);
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return std::pair{begin, i_ - begin};
      }
    }
  }

 private:
  void skip_space() {
    while (is_space(s_[i_])) ++i_;
  }
  // The quote that ends the string opened at `open`: the first one after an even run of
  // backslashes.
  std::size_t closing_quote(std::size_t open) const {
    std::size_t q = open;
    for (;;) {
      q = s_.find('"', q + 1);
      std::size_t backslashes = 0;
      while (s_[q - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q;
    }
  }

  std::string_view s_;
  std::size_t i_;
};

}  // namespace

std::optional<InPlaceAccounts> read_program_accounts_in_place(korbal::sdk::ByteBuffer& body,
                                                              korbal::sdk::ReplyAccountDecoder& decoder) {
  namespace json = korbal::sdk::json;
  auto result = envelope_result(body.view());
  // The result lies one level inside the reply, and each element one more.
  if (!result || !is_list_of_objects(*result, json::max_parse_depth - 1)) return std::nullopt;
  const std::size_t result_at = static_cast<std::size_t>(result->data() - body.data());

  std::vector<ProgramAccounts::Entry> entries;
  std::string outgrown;  // data longer than its own text (decompressed), kept apart
  std::vector<std::size_t> outgrown_entries;
  std::optional<ProgramAccountsFailure> failure;
  Elements elements(*result);
  while (auto element = elements.next()) {
    const std::size_t at = result_at + element->first;
    const std::size_t length = element->second;
    // The text is checked JSON already, so the tree of the element alone is the tree the whole
    // reply would hold there.
    auto tree = json::parse(body.view().substr(at, length), json::max_parse_depth - 2);
    if (!tree) return InPlaceAccounts(std::unexpect, ProgramAccountsFailure::NotKeyedAccounts);
    auto keyed = json::read_as<korbal_rpc_client_api::RpcKeyedAccount>(tree->root());
    // The list is read whole before any entry is decoded: a later entry that is not a keyed
    // account decides the outcome even after a failed decoding.
    if (!keyed) return InPlaceAccounts(std::unexpect, ProgramAccountsFailure::NotKeyedAccounts);
    if (failure) continue;
    auto key = Pubkey::from_str(keyed->pubkey);
    if (!key) {
      failure = ProgramAccountsFailure::Pubkey;
      continue;
    }
    auto account = decoder.decode(keyed->account);
    if (!account) {
      failure = ProgramAccountsFailure::Account;
      continue;
    }
    ProgramAccounts::Entry entry{
        *key, account->lamports,   account->owner, account->executable, account->rent_epoch,
        at,   account->data.size()};
    // The element's text has been read into its tree: its bytes now hold its data.
    if (account->data.size() <= length) {
      std::memcpy(body.data() + at, account->data.data(), account->data.size());
    } else {
      entry.data_at = outgrown.size();
      outgrown_entries.push_back(entries.size());
      outgrown.append(reinterpret_cast<const char*>(account->data.data()), account->data.size());
    }
    entries.push_back(entry);
  }
  if (failure) return InPlaceAccounts(std::unexpect, *failure);
  for (std::size_t i : outgrown_entries) entries[i].data_at += body.size();
  return InPlaceAccounts(ProgramAccounts(std::move(body), std::move(outgrown), std::move(entries)));
}

}  // namespace detail
}  // namespace korbal_rpc_client
