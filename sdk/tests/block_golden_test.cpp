// Reads every block fixture, a set of small generated blocks and a set of broken inputs as
// UiConfirmedBlock and compares each outcome (the block's debug form, or the error text) with the
// outcome recorded in golden/. The recorded outcomes pin the reader's results byte for byte, so a
// change of the JSON backend or of the block's storage shows up here as a difference.
//
// KORBAL_UPDATE_GOLDEN=1 rewrites the golden files from the current reader instead of comparing.
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal::sdk {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;  // name, JSON text

// The reference path: the text becomes a document tree first and the tree becomes a block. The two
// prefixes must stay the same as those in block_outcome(), because outcome() compares the strings
// of both paths and so checks the kind of a failure along with its message.
std::string tree_outcome(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return "parse error: " + doc.error().message;
  auto block = read_block_tree(doc->root());
  if (!block) return "error: " + block.error().message;
  return debug::format(*block);
}

// Turns a result into the one string that is compared and recorded. A success gives the block's
// debug form, and a failure gives a prefix for its kind followed by the message.
std::string block_outcome(const std::expected<UiConfirmedBlock, BlockReadError>& block) {
  if (block) return debug::format(*block);
  return (block.error().kind == BlockReadError::Kind::Parse ? "parse error: " : "error: ") +
         block.error().message;
}

// The outcome of the block reader, which must be the same whether the text is read in place or
// copied, and the same as the tree parser's followed by the generic reader.
std::string outcome(const std::string& text) {
  // This result is the baseline for the two comparisons below and the value that is returned.
  std::string copied = block_outcome(read_block(std::string_view(text)));
  // The padding is reserved on a copy, which leaves the caller's text as it is for the tree reader
  // further down.
  std::string padded = text;
  reserve_block_padding(padded, padded.size());
  // Confirms that the padding is really there before the in-place read. Without this check the
  // comparison below could pass without having exercised a padded buffer.
  EXPECT_TRUE(has_block_padding(padded));
  EXPECT_EQ(block_outcome(read_block(padded)), copied) << "read in place differs: " << text.substr(0, 200);
  // Mismatches are recorded as non-fatal failures, so the outcome is still returned and check()
  // can go on to compare or write it. The message shows at most the first 200 bytes, since a
  // block's text can be very long.
  EXPECT_EQ(tree_outcome(text), copied) << "tree reader differs: " << text.substr(0, 200);
  return copied;
}

// A golden file holds one record per case: "=== <name>" on a line, then the outcome on one line.
std::map<std::string, std::string> load(const std::string& path) {
  // A name applies to the lines after it until the next "=== " line, and a later line under the
  // same name replaces the earlier one. An outcome must therefore fit on one line. A file that
  // cannot be opened gives an empty map, which check() reports as a missing golden file.
  std::map<std::string, std::string> out;
  // Binary mode keeps the platform from translating line ends, so the bytes compared are the bytes
  // that were written.
  std::ifstream in(path, std::ios::binary);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      name = line.substr(4);
    } else {
      out[name] = line;
    }
  }
  return out;
}

void check(const std::string& file, const Cases& cases) {
  const std::string path = std::string(KORBAL_GOLDEN_DIR) + "/" + file;
  // Only the exact value "1" switches to rewriting; unset or any other value compares. The pointer
  // is tested first because a std::string must not be built from null.
  if (const char* u = std::getenv("KORBAL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    // Truncating drops all old records, so a case that was renamed or removed leaves nothing
    // behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // outcome() also runs its own comparisons here, so a rewrite still reports a failure when the
    // in-place, copying and tree readers disagree.
    for (const auto& [name, text] : cases) out << "=== " << name << "\n" << outcome(text) << "\n";
    return;
  }
  auto golden = load(path);
  ASSERT_FALSE(golden.empty()) << "no golden file " << path;
  for (const auto& [name, text] : cases) {
    // Cases are matched by name and not by position, so they can be reordered without touching the
    // golden file, while renaming one needs a new record.
    auto it = golden.find(name);
    // A fatal assertion leaves check() at once, so cases after an unrecorded one are not compared
    // in that run. A differing outcome is only added as a failure, and the loop goes on.
    ASSERT_NE(it, golden.end()) << name << " is not recorded in " << file;
    std::string got = outcome(text);
    if (got == it->second) continue;
    // Ends up as the index of the first differing byte, or as the length of the shorter text if
    // one is the start of the other. With "error: a" recorded and "error: ab" now, it is 8.
    std::size_t at = 0;
    while (at < got.size() && at < it->second.size() && got[at] == it->second[at]) ++at;
    // Starts the excerpt up to 80 bytes before the difference: 300 gives 220, and 50 gives 0,
    // where a plain subtraction would wrap round because the type is unsigned. The start is never
    // past the end of either text, so neither substr() call can throw.
    std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << name << ": outcome differs at byte " << at << "\n  recorded: ..."
                  << it->second.substr(from, 200) << "\n  now:      ..." << got.substr(from, 200);
  }
}

TEST(BlockGolden, Fixtures) {
  Cases cases;
  // bad_entry is not left out here: its error text is an outcome like any other and is recorded
  // too.
  for (auto name : korbal::testing::block_fixture_names()) {
    cases.emplace_back(std::string(name), korbal::testing::block_fixture(name));
  }
  check("fixtures.txt", cases);
}

TEST(BlockGolden, GeneratedBlocks) {
  struct Variant {
    std::string name;
    korbal::testing::LargeBlockOptions options;
  };
  std::vector<Variant> variants;
  // The three blocks differ in the seed alone. The seed is part of the record name, so changing
  // the list also changes which records are looked up.
  for (std::uint64_t seed : {1, 2, 3}) {
    korbal::testing::LargeBlockOptions o;
    o.transactions = 24;
    o.seed = seed;
    variants.push_back({"default_seed_" + std::to_string(seed), o});
  }
  {
    korbal::testing::LargeBlockOptions o;
    o.transactions = 30;
    o.seed = 7;
    // These shares bring watched, failed, batched and vote transactions together in a block of
    // only 30, which keeps the recorded line short. Turning rewards off adds a block generated
    // without them.
    o.watched_share = 0.5;
    o.failed_share = 0.3;
    o.batched_share = 0.4;
    o.vote_share = 0.1;
    o.rewards = false;
    variants.push_back({"mixed_watched_failed_batched", o});
  }
  {
    korbal::testing::LargeBlockOptions o;
    o.transactions = 12;
    o.seed = 11;
    o.vote_share = 1.0;
    variants.push_back({"votes_only", o});
  }
  // The texts are made from the options on every run and are not stored; only the outcomes are. A
  // change in what the generator writes can therefore show up as a golden difference even when the
  // reader is unchanged.
  Cases cases;
  for (const auto& v : variants)
    cases.emplace_back(v.name, korbal::testing::make_large_block_json(v.options));
  check("generated.txt", cases);
}

// ---- broken and unusual inputs -------------------------------------------------------------

const std::string head = R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1)";

// head is an object left open after its three members. The extra text must be empty or start with
// a comma, as in ,"blockTime":2, and the closing brace is added here.
std::string block(const std::string& extra) {
  return head + extra + "}";
}

// A block with one transaction whose only instruction is parsed, holding `parsed` as its raw JSON.
std::string with_parsed(const std::string& parsed) {
  // The argument goes in verbatim, so broken JSON in it breaks the whole block. Seven brackets are
  // open at that point: block, transaction list, entry, transaction, message, instruction list and
  // instruction. nested(505, "1") therefore reaches depth 512 and nested(506, "1") reaches 513,
  // matching the depth_top cases of the same depth.
  return block(
      R"(,"transactions":[{"transaction":{"signatures":["s"],"message":{"accountKeys":[],"recentBlockhash":"r","instructions":[{"program":"p","programId":"i","parsed":)" +
      parsed + R"(}]}},"meta":null}])");
}

// A block with one transaction whose metadata has the given members after its required ones.
std::string with_meta(const std::string& status, const std::string& extra) {
  // The extra text must be empty or start with a comma. It comes after fee and
  // computeUnitsConsumed, so a case can repeat either key with another value. err is fixed to
  // null, so a case that puts an error in status leaves the two fields in disagreement.
  return block(R"(,"transactions":[{"transaction":"t","meta":{"err":null,"status":)" + status +
               R"(,"fee":5,"preBalances":[],"postBalances":[],"computeUnitsConsumed":7)" + extra + "}}]");
}

// nested(3, "1") gives [[[1]]]. With an empty inner text the innermost array is empty, and the
// depth is still the given number.
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Expected outcomes are not visible here, only in broken.txt. Many cases come in pairs around a
// limit: 18446744073709551615 is the largest u64 and the next case is one more, as with 255 and
// 256 for u8. Invalid bytes are spliced in from ordinary literals because raw literals do not
// process escapes, and the space after \x7f keeps the following b from being taken as a hex digit.
// The NUL is built by count because a literal would end at it.
TEST(BlockGolden, BrokenAndUnusualInputs) {
  // The truncated cases cut this text at fixed byte counts and at shares of its size, and
  // truncated_last_byte takes off two bytes. Editing the legacy_parsed fixture can therefore
  // change these records as well as its own.
  const std::string fixture = korbal::testing::block_fixture("legacy_parsed");
  Cases
      cases{
          {"empty", ""},
          {"whitespace_only", " \n\t "},
          {"null", "null"},
          {"string", R"("abc")"},
          {"number", "5"},
          {"empty_object", "{}"},
          {"array_form_three", R"(["p","b",1])"},
          {"array_form_nine", R"(["p","b",1,[],["s"],[],3,-4,5])"},
          {"array_form_ten", R"(["p","b",1,[],["s"],[],3,-4,5,6])"},
          {"minimal", block("")},
          {"unknown_keys_any_value", block(R"(,"extra":[1,{"x":null}],"more":"\u0041")")},
          // truncated text
          {"truncated_1", fixture.substr(0, 1)},
          {"truncated_in_key", fixture.substr(0, 10)},
          {"truncated_10pct", fixture.substr(0, fixture.size() / 10)},
          {"truncated_half", fixture.substr(0, fixture.size() / 2)},
          {"truncated_last_byte", fixture.substr(0, fixture.size() - 2)},
          {"truncated_in_number", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":12)"},
          {"truncated_in_escape", R"({"previousBlockhash":"p\u00)"},
          // trailing text
          {"trailing_whitespace", block("") + " \n\r\t"},
          {"trailing_letter", block("") + " x"},
          {"trailing_object", block("") + "{}"},
          {"trailing_comma", block("") + ","},
          {"trailing_nul", block("") + std::string(1, '\0')},
          {"comment", block("") + " // note"},
          {"trailing_comma_in_object", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1,})"},
          // invalid UTF-8
          {"utf8_bad_byte_in_value", block(R"(,"extra":"a)" + std::string("\xff") + R"(b")")},
          {"utf8_bad_byte_in_hash",
           R"({"previousBlockhash":"p)" + std::string("\xc3") + R"(","blockhash":"b","parentSlot":1})"},
          {"utf8_overlong", block(R"(,"extra":")" + std::string("\xc0\xaf") + R"(")")},
          {"utf8_surrogate", block(R"(,"extra":")" + std::string("\xed\xa0\x80") + R"(")")},
          {"utf8_truncated_sequence", block(R"(,"extra":")" + std::string("\xe2\x82") + R"(")")},
          {"utf8_beyond_range", block(R"(,"extra":")" + std::string("\xf4\x90\x80\x80") + R"(")")},
          {"utf8_in_key", block(R"(,")" + std::string("\xfe") + R"(":1)")},
          {"utf8_outside_strings", block("") + std::string("\xef\xbb\xbf")},
          {"utf8_valid_multibyte", R"({"previousBlockhash":"é€😀","blockhash":"b","parentSlot":1})"},
          // escapes
          {"escapes_simple", R"({"previousBlockhash":"\"\\\/\b\f\n\r\t","blockhash":"b","parentSlot":1})"},
          {"escapes_unicode",
           R"({"previousBlockhash":"\u0041\u00e9\u20ac\ud83d\ude00","blockhash":"b","parentSlot":1})"},
          {"escapes_nul", R"({"previousBlockhash":"a\u0000b","blockhash":"b","parentSlot":1})"},
          {"escapes_in_key", R"({"previousBlockhash":"p","block\u0068ash":"b","parentSlot":1})"},
          {"escapes_lone_high_surrogate", R"({"previousBlockhash":"\ud800","blockhash":"b","parentSlot":1})"},
          {"escapes_lone_low_surrogate", R"({"previousBlockhash":"\udc00","blockhash":"b","parentSlot":1})"},
          {"escapes_high_then_text", R"({"previousBlockhash":"\ud800x","blockhash":"b","parentSlot":1})"},
          {"escapes_invalid", R"({"previousBlockhash":"\x41","blockhash":"b","parentSlot":1})"},
          {"escapes_short_unicode", R"({"previousBlockhash":"\u12","blockhash":"b","parentSlot":1})"},
          {"raw_control_char", "{\"previousBlockhash\":\"a\tb\",\"blockhash\":\"b\",\"parentSlot\":1}"},
          {"raw_newline", "{\"previousBlockhash\":\"a\nb\",\"blockhash\":\"b\",\"parentSlot\":1}"},
          {"raw_del", "{\"previousBlockhash\":\"a\x7f b\",\"blockhash\":\"b\",\"parentSlot\":1}"},
          {"escapes_in_parsed", with_parsed(R"({"k\n":"\u00e9\ud83d\ude00\t","\u0000":"\\"})")},
          {"escape_error_text", block(R"(,"signatures":[5,"x"])")},
          {"string_error_escaped",
           R"({"previousBlockhash":"p","blockhash":"b","parentSlot":"a\"b\n\u00e9"})"},
          // numbers
          {"u64_max", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":18446744073709551615})"},
          {"u64_over", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":18446744073709551616})"},
          {"u64_huge",
           R"({"previousBlockhash":"p","blockhash":"b","parentSlot":123456789012345678901234567890})"},
          {"u64_negative", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":-1})"},
          {"u64_minus_zero", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":-0})"},
          {"u64_zero", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":0})"},
          {"u64_float_one", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1.0})"},
          {"u64_exponent", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":5e2})"},
          {"u64_exponent_upper", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":5E+2})"},
          {"u64_string", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":"5"})"},
          {"u64_leading_zero", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":01})"},
          {"u64_plus", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":+1})"},
          {"u64_bad_fraction", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1.})"},
          {"u64_bad_exponent", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1e})"},
          {"i64_min", block(R"(,"blockTime":-9223372036854775808)")},
          {"i64_below_min", block(R"(,"blockTime":-9223372036854775809)")},
          {"i64_max", block(R"(,"blockTime":9223372036854775807)")},
          {"i64_above_max", block(R"(,"blockTime":9223372036854775808)")},
          {"i64_minus_zero", block(R"(,"blockTime":-0)")},
          {"i64_float", block(R"(,"blockTime":-1.5)")},
          {"u8_max", block(R"(,"rewards":[{"pubkey":"k","lamports":1,"postBalance":2,"commission":255}])")},
          {"u8_over", block(R"(,"rewards":[{"pubkey":"k","lamports":1,"postBalance":2,"commission":256}])")},
          {"u8_negative",
           block(R"(,"rewards":[{"pubkey":"k","lamports":-1,"postBalance":2,"commission":-1}])")},
          {"float_members",
           with_meta(
               R"({"Ok":null})",
               R"(,"preTokenBalances":[{"accountIndex":0,"mint":"m","uiTokenAmount":{"uiAmount":3,"decimals":0,"amount":"3","uiAmountString":"3"}},{"accountIndex":1,"mint":"m","uiTokenAmount":{"uiAmount":0.1,"decimals":1,"amount":"1","uiAmountString":"0.1"}},{"accountIndex":2,"mint":"m","uiTokenAmount":{"uiAmount":-0,"decimals":1,"amount":"1","uiAmountString":"0"}},{"accountIndex":3,"mint":"m","uiTokenAmount":{"uiAmount":1e-320,"decimals":1,"amount":"1","uiAmountString":"0"}},{"accountIndex":4,"mint":"m","uiTokenAmount":{"uiAmount":123456789012345678901234567890,"decimals":1,"amount":"1","uiAmountString":"0"}},{"accountIndex":5,"mint":"m","uiTokenAmount":{"uiAmount":2.2250738585072011e-308,"decimals":1,"amount":"1","uiAmountString":"0"}},{"accountIndex":6,"mint":"m","uiTokenAmount":{"uiAmount":0.30000000000000004,"decimals":1,"amount":"1","uiAmountString":"0"}},{"accountIndex":7,"mint":"m","uiTokenAmount":{"uiAmount":1.7976931348623157e308,"decimals":1,"amount":"1","uiAmountString":"0"}}])")},
          {"float_out_of_range",
           with_meta(
               R"({"Ok":null})",
               R"(,"preTokenBalances":[{"accountIndex":0,"mint":"m","uiTokenAmount":{"uiAmount":1e400,"decimals":0,"amount":"3","uiAmountString":"3"}}])")},
          {"float_error_text", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":0.1})"},
          {"float_error_text_large", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1e300})"},
          {"float_error_text_small", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":-2.5e-7})"},
          {"numbers_in_parsed",
           with_parsed(
               R"([0,-0,1,-1,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.0,0.1,1e300,-0.0,5e2,123456789012345678901234567890,1e-320])")},
          {"float_beyond_range_in_parsed", with_parsed("[1e400,-1e400]")},
          {"float_edges_in_parsed",
           with_parsed(
               "[1e-400,-1e-400,4.9e-324,2.4703282292062328e-324,2.4703282292062327e-324,0e0,-0e0,-0E5,-0."
               "0e1,"
               "0.1000000000000000055511151231257827021181583404541015625,123456789012345678901234567890e-10,"
               "9007199254740993,-9007199254740993.0,1."
               "00000000000000011102230246251565404236316680908203125]")},
          {"exponent_overflow", "-92233706228090e-9223370622830"},
          {"exponent_overflow_in_parsed", with_parsed("[1e2147483648,1e-99999999999,1E+0002147483647]")},
          {"long_exponent_in_text_only", block(R"(,"extra":"1e12345678901")")},
          {"minus_zero_in_text_only", block(R"(,"extra":"step-0","more":"a: -0")")},
          // repeated keys
          {"repeat_last_value_wins", block(R"(,"blockTime":1,"blockTime":2)")},
          {"repeat_required", R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1,"parentSlot":2})"},
          {"repeat_first_bad_last_good",
           R"({"previousBlockhash":"p","blockhash":"b","parentSlot":"x","parentSlot":2})"},
          {"repeat_first_good_last_bad",
           R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1,"parentSlot":"x"})"},
          {"repeat_keeps_first_position",
           R"({"parentSlot":"x","blockhash":7,"parentSlot":"y","previousBlockhash":"p"})"},
          {"repeat_keeps_first_position_2",
           R"({"blockhash":7,"parentSlot":"x","blockhash":"b","previousBlockhash":"p"})"},
          {"repeat_makes_missing_go", R"({"blockhash":"b","parentSlot":1,"blockhash":"c"})"},
          {"repeat_unknown", block(R"(,"x":[,"x":1)")},
          {"repeat_unknown_ok", block(R"(,"x":{},"x":1,"x":"z")")},
          {"repeat_null_then_value", block(R"(,"signatures":null,"signatures":["a"])")},
          {"repeat_value_then_null", block(R"(,"signatures":["a"],"signatures":null)")},
          {"repeat_tag_same_key", with_meta(R"({"Ok":5,"Ok":null})", "")},
          {"repeat_tag_two_keys", with_meta(R"({"Ok":null,"Err":"AccountInUse"})", "")},
          {"repeat_tag_err", with_meta(R"({"Err":"X","Err":"AccountInUse"})", "")},
          {"repeat_tag_err_then_bad", with_meta(R"({"Err":"AccountInUse","Err":"X"})", "")},
          {"repeat_in_meta", with_meta(R"({"Ok":null})", R"(,"fee":"x","fee":9,"computeUnitsConsumed":8)")},
          {"repeat_in_parsed", with_parsed(R"({"a":1,"b":2,"a":3})")},
          // past the small table of keys: the large-object path of the repeat checks
          {"many_keys_in_parsed",
           with_parsed(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":{"a":1}})")},
          {"repeat_in_parsed_many_keys",
           with_parsed(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"b":10,"j":11})")},
          {"repeat_many_entries",
           block(R"(,"x1":1,"x2":2,"x3":3,"x4":4,"x5":5,"x6":6,"blockTime":1,"x7":7,"blockTime":2)")},
          {"repeat_in_parsed_nested",
           with_parsed(
               R"({"a":{"x":1,"y":[1,{"z":1,"z":2}],"x":{"q":1,"q":null}},"b":2,"a":{"x":5,"x":6,"w":0}})")},
          {"repeat_parsed_key", block(
                                    R"(,"transactions":[{"transaction":{"signatures":["s"],"message":{"accountKeys":[],"recentBlockhash":"r","instructions":[{"program":"p","programId":"i","parsed":{"a":1},"parsed":[2,{"b":1,"b":3}]}]}},"meta":null}])")},
          {"repeat_in_untagged",
           block(
               R"(,"transactions":[{"transaction":{"signatures":["s"],"message":{"accountKeys":[],"recentBlockhash":"r","instructions":[{"programIdIndex":"x","accounts":[],"data":"d","programIdIndex":3}]}},"meta":null}])")},
          {"repeat_message_key",
           block(
               R"(,"transactions":[{"transaction":{"signatures":["s"],"message":5,"message":{"accountKeys":[],"recentBlockhash":"r","instructions":[]}},"meta":null}])")},
          {"repeat_transactions", block(R"(,"transactions":[{"transaction":5}],"transactions":[])")},
          // nesting depth
          {"depth_top_510", nested(510, "")},
          {"depth_top_511", nested(511, "")},
          {"depth_top_512", nested(512, "")},
          {"depth_top_513", nested(513, "")},
          {"depth_top_600", nested(600, "1")},
          {"depth_objects_513",
           [] {
             // nested() only makes arrays, so the object counterpart of depth_top_513 is built by
             // a lambda called on the spot.
             std::string s;
             // Each turn opens an object as the value of the key before it. The closing loop must
             // run the same number of times, or the case would test unbalanced text and not depth.
             for (int i = 0; i < 513; ++i) s += R"({"a":)";
             s += "1";
             for (int i = 0; i < 513; ++i) s += "}";
             return s;
           }()},
          {"depth_parsed_503", with_parsed(nested(503, "1"))},
          {"depth_parsed_504", with_parsed(nested(504, "1"))},
          {"depth_parsed_505", with_parsed(nested(505, "1"))},
          {"depth_parsed_506", with_parsed(nested(506, "1"))},
          {"depth_unknown_key_5000", block(R"(,"x":)" + nested(5000, ""))},
          // raw JSON values
          {"parsed_kinds", with_parsed(R"({"n":null,"t":true,"f":false,"s":"x","a":[],"o":{},"e":""})")},
          {"parsed_null", with_parsed("null")},
          {"parsed_long_texts",
           with_parsed(R"({"a":")" + std::string(40, 'x') + R"(","b":[")" + std::string(15, 'y') + R"(",")" +
                       std::string(14, 'z') + R"("]})")},
      };
  // A case added above needs a record as well, or check() stops at its name. Running with
  // KORBAL_UPDATE_GOLDEN=1 writes it, along with all the other outcomes, so the whole difference
  // in the golden file needs a look.
  check("broken.txt", cases);
}

TEST(BlockGolden, RawTextEscapesAtEveryPosition) {
  // The raw JSON writer looks for bytes to escape sixteen at a time, and at the end of a string
  // through the sixteen bytes that end it: each escape is tried at every position of strings
  // shorter than, equal to and longer than a block of bytes, as a value and as a key. outcome()
  // checks the fast reader against the tree reader.
  const std::string escapes[] = {R"(\")", R"(\\)", R"(\n)", R"(\u0001)", R"(\u001f)"};
  // The lengths lie on and next to multiples of 8 and 16, where a block-wise scan changes over to
  // its tail; 47 is two blocks of sixteen plus the longest possible rest of 15. They add up to 207
  // positions, so five escapes make 1035 calls of outcome().
  for (std::size_t length : {1, 7, 8, 15, 16, 17, 31, 32, 33, 47}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& escape : escapes) {
        std::string text(length, 'x');
        text.replace(at, 1, escape);
        // The returned text is dropped on purpose: nothing is recorded for these inputs, and the
        // checks are the EXPECTs inside outcome(). The same string is used as a value and as a
        // key.
        outcome(with_parsed(R"({"v":")" + text + R"(",")" + text + R"(":1})"));
      }
    }
  }
}

TEST(BlockGolden, ReadsRunningAtOnceEachGetTheirOwnParser) {
  // The fast reader takes its parsers from one free list: reads of different blocks on several
  // threads at once must each come out as when read alone.
  std::vector<std::string> texts;
  for (std::uint64_t seed : {1, 2, 3, 4}) {
    korbal::testing::LargeBlockOptions o;
    // The blocks hold 40, 80, 120 and 160 transactions, so a parser that is used again is likely
    // to meet a text of another size, and results mixed up between threads would not look alike.
    o.transactions = 40 * seed;
    o.seed = seed;
    texts.push_back(korbal::testing::make_large_block_json(o));
  }
  // The baselines are made on this thread before any other starts. After that, texts and alone are
  // only read, so the threads can share them without a lock.
  std::vector<std::string> alone;
  for (const auto& text : texts) alone.push_back(block_outcome(read_block(std::string_view(text))));
  // Eight threads with ten rounds each make 80 reads over four texts.
  constexpr std::size_t threads = 8;
  constexpr std::size_t rounds = 10;
  std::vector<std::future<std::size_t>> differing;
  for (std::size_t t = 0; t < threads; ++t) {
    // std::launch::async is needed because the default policy may put the work off until get(),
    // which would run the reads one after another. t is captured by value because the loop goes on
    // changing it while threads run. The other captures are references to locals declared before
    // the futures, which therefore outlive them.
    differing.push_back(std::async(std::launch::async, [&, t] {
      std::size_t n = 0;
      for (std::size_t r = 0; r < rounds; ++r) {
        // Each thread starts at a different offset and moves on by one text a round: thread 5
        // begins with text 1 and reaches text 0 in round 3. Threads in step then read all four
        // texts at once, each of them twice.
        const std::size_t i = (t + r) % texts.size();
        // The comparison adds 1 for each outcome that differs from the baseline. Threads only
        // count, and the expectation is made on the main thread.
        n += block_outcome(read_block(std::string_view(texts[i]))) != alone[i];
      }
      return n;
    }));
  }
  // get() waits for the thread to finish and rethrows an exception thrown in it, so a read that
  // throws also fails the test.
  for (auto& d : differing) EXPECT_EQ(d.get(), 0u);
}

}  // namespace
}  // namespace korbal::sdk
