// The hand-written block fixtures and the large-block generator, read through UiConfirmedBlock.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal::sdk {
namespace {

// Both kinds of failure come back as one ReadError. Text that is not JSON gets the prefix "parse
// error: ", while JSON of the wrong shape keeps the reader's own message, so a test can tell the
// two apart by the message alone.
std::expected<UiConfirmedBlock, json::ReadError> read_block(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(json::ReadError{"parse error: " + doc.error().message});
  return json::read_as<UiConfirmedBlock>(doc->root());
}

// gtest's ASSERT macros need a function that returns void, so a failed read is recorded with
// EXPECT and a default-constructed block is returned in its place.
UiConfirmedBlock fixture(std::string_view name) {
  auto b = read_block(korbal::testing::block_fixture(name));
  EXPECT_TRUE(b) << name << ": " << (b ? "" : b.error().message);
  return b ? std::move(*b) : UiConfirmedBlock{};
}

TEST(BlockFixtures, EveryGoodFixtureReads) {
  for (auto name : korbal::testing::block_fixture_names()) {
    // bad_entry is meant to fail and has its own test below. A newly added fixture name is picked
    // up by this loop without any change here.
    if (name == "bad_entry") continue;
    auto b = read_block(korbal::testing::block_fixture(name));
    EXPECT_TRUE(b) << name << ": " << (b ? "" : b.error().message);
  }
}

TEST(BlockFixtures, BadEntryFailsTheWholeBlock) {
  auto b = read_block(korbal::testing::block_fixture("bad_entry"));
  ASSERT_FALSE(b);
  // The message has no "parse error: " prefix, so the text did parse as JSON. One unreadable entry
  // makes the read of the block fail instead of being skipped.
  EXPECT_EQ(b.error().message, "data did not match any variant of untagged enum EncodedTransaction");
}

TEST(BlockFixtures, TransactionListPresence) {
  // An empty list must read as an engaged optional that holds an empty vector. The optional is
  // spelled out because a bare {} would mean no value, which is the result expected for a missing
  // or null list below.
  EXPECT_EQ(fixture("empty_transactions").transactions,
            std::optional<std::vector<EncodedTransactionWithStatusMeta>>{
                std::vector<EncodedTransactionWithStatusMeta>{}});
  EXPECT_FALSE(fixture("no_transactions").transactions);
  EXPECT_FALSE(fixture("null_transactions").transactions);
}

TEST(BlockFixtures, LegacyParsed) {
  auto b = fixture("legacy_parsed");
  ASSERT_TRUE(b.transactions);
  ASSERT_EQ(b.transactions->size(), 2u);
  ASSERT_TRUE(b.rewards);
  EXPECT_EQ(b.rewards->at(0).reward_type, RewardType::Fee);
  const auto& ok = b.transactions->at(0);
  // The accessors for a form return a pointer that is null when the value has another form. The
  // checks are ASSERTs wherever a later line dereferences the result.
  ASSERT_NE(ok.transaction.json(), nullptr);
  const auto* msg = ok.transaction.json()->message.parsed_legacy();
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(msg->instructions.size(), 4u);
  EXPECT_NE(msg->instructions[0].partially_decoded(), nullptr);
  ASSERT_NE(msg->instructions[1].parsed(), nullptr);
  // The first parsed() picks the form of the instruction and the second looks at the content
  // inside it, so the ASSERT above has to come first.
  EXPECT_NE(msg->instructions[1].parsed()->parsed(), nullptr);
  ASSERT_NE(msg->instructions[2].partially_decoded(), nullptr);
  EXPECT_EQ(msg->instructions[2].partially_decoded()->program_id,
            "KbridgeProgram11111111111111111111111111111");
  EXPECT_NE(msg->instructions[3].compiled(), nullptr);
  EXPECT_EQ(msg->account_keys[5].source, ParsedAccountSource::LookupTable);
  ASSERT_TRUE(ok.meta);
  EXPECT_FALSE(ok.meta->err);
  EXPECT_EQ(ok.version->number(), 0);
  ASSERT_TRUE(ok.meta->inner_instructions.is_present());
  EXPECT_EQ(ok.meta->inner_instructions.get()->at(0).instructions.size(), 2u);
  ASSERT_TRUE(ok.meta->return_data.is_present());
  // Comparing the debug form checks the program id, the data text and its encoding in one go.
  EXPECT_EQ(
      debug::format(*ok.meta->return_data.get()),
      R"(UiTransactionReturnData { program_id: "KbridgeProgram11111111111111111111111111111", data: ("AQIDBA==", Base64) })");
  EXPECT_TRUE(ok.meta->pre_token_balances.get()->at(0).program_id.is_present());
  EXPECT_TRUE(ok.meta->post_token_balances.get()->at(0).program_id.is_absent());

  const auto& failed = b.transactions->at(1);
  // The && tests meta before err is read through it, and both must hold for the dereferences
  // below.
  ASSERT_TRUE(failed.meta && failed.meta->err);
  // The custom error code is printed in hexadecimal: 0x1771 is 6001 in decimal.
  EXPECT_EQ(to_string(*failed.meta->err), "Error processing Instruction 0: custom program error: 0x1771");
  EXPECT_FALSE(failed.meta->status.is_ok());
  // These members keep null and absent as separate states, unlike the block's transaction list,
  // where both end up as no value.
  EXPECT_TRUE(failed.meta->rewards.is_null());
  EXPECT_TRUE(failed.meta->return_data.is_absent());
  EXPECT_TRUE(failed.version->is_legacy());
}

TEST(BlockFixtures, LegacyRawAndEncodedForms) {
  auto b = fixture("legacy_raw");
  ASSERT_EQ(b.transactions->size(), 4u);
  EXPECT_NE(b.transactions->at(0).transaction.json()->message.raw_legacy(), nullptr);
  EXPECT_NE(b.transactions->at(1).transaction.legacy_binary(), nullptr);
  ASSERT_NE(b.transactions->at(2).transaction.binary(), nullptr);
  EXPECT_EQ(b.transactions->at(2).transaction.binary()->encoding, TransactionBinaryEncoding::Base64);
  // A transaction without metadata still reads; only its meta is empty.
  EXPECT_FALSE(b.transactions->at(2).meta);
  EXPECT_EQ(b.transactions->at(3).transaction.binary()->encoding, TransactionBinaryEncoding::Base58);
  EXPECT_EQ(b.num_reward_partitions, 4u);
  EXPECT_FALSE(b.block_time);
}

TEST(BlockFixtures, Batched) {
  auto parsed = fixture("batched_parsed");
  const auto& e = parsed.transactions->at(0);
  const auto* batch = e.transaction.json()->message.parsed_batched();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->steps.size(), 2u);
  EXPECT_EQ(batch->steps[1].source, "");
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value, so a signed or narrower field would
  // not hold it.
  EXPECT_EQ(batch->steps[1].compute_unit_limit, 4294967295u);
  EXPECT_NE(batch->steps[1].instructions[0].partially_decoded(), nullptr);
  EXPECT_EQ(e.batch_step_metas->size(), 2u);
  EXPECT_TRUE(e.batch_step_metas->at(1).return_data.is_null());
  EXPECT_TRUE(e.meta->log_messages.is_null());
  EXPECT_EQ(parsed.transactions->at(1).batch_step_reference->batch_step_index, 1u);

  auto raw = fixture("batched_raw");
  EXPECT_NE(raw.transactions->at(0).transaction.json()->message.raw_batched(), nullptr);
  EXPECT_NE(raw.transactions->at(1).transaction.accounts(), nullptr);
}

// The program ids a transaction's parsed message mentions (the block parser's test).
bool touches(const EncodedTransactionWithStatusMeta& e, const std::set<std::string>& ids) {
  // A transaction in a binary or account-list form has no JSON message and counts as not touching
  // anything.
  const auto* tx = e.transaction.json();
  if (!tx) return false;
  // Parsed legacy and parsed batched messages both have account keys, so one pointer serves the
  // single search below. It stays null for the raw forms, which then return false.
  const List<transaction_status::ParsedAccount>* keys = nullptr;
  if (const auto* m = tx->message.parsed_legacy()) keys = &m->account_keys;
  if (const auto* m = tx->message.parsed_batched()) keys = &m->account_keys;
  if (!keys) return false;
  // The search covers the whole account list, so a listed key is enough for a match even if no
  // instruction runs that program.
  return std::any_of(keys->begin(), keys->end(), [&](const auto& k) { return ids.contains(k.pubkey.str()); });
}

TEST(LargeBlock, ReadsAndMatchesItsCounts) {
  korbal::testing::LargeBlockOptions o;
  o.transactions = 3000;
  o.watched_share = 0.1;
  auto g = korbal::testing::make_large_block(o);
  // 3u << 20 is 3 * 1048576 = 3145728 bytes.
  EXPECT_GT(g.json.size(), 3u << 20) << "several MB";
  auto b = read_block(g.json);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_EQ(b->transactions->size(), 3000u);
  std::set<std::string> ids;
  for (auto id : korbal::testing::default_watched_program_ids()) ids.emplace(id);
  // Indices are added in block order, because the comparison with the generator's lists below is
  // on vectors and so checks order as well as content.
  std::vector<std::size_t> watched, watched_ok;
  std::size_t failed = 0, batched = 0, partially_decoded_to_watched = 0;
  for (std::size_t i = 0; i < b->transactions->size(); ++i) {
    const auto& e = b->transactions->at(i);
    ASSERT_TRUE(e.meta);
    if (e.meta->err) ++failed;
    if (e.transaction.json()->message.parsed_batched()) ++batched;
    if (touches(e, ids)) {
      watched.push_back(i);
      if (!e.meta->err) {
        watched_ok.push_back(i);
        // Only partially decoded instructions of the message itself are counted, and only for
        // watched transactions without an error. Inner instructions in the metadata are not
        // visited.
        auto count = [&](const List<UiInstruction>& ixs) {
          for (const auto& ix : ixs) {
            if (const auto* p = ix.partially_decoded(); p && ids.contains(p->program_id.str()))
              ++partially_decoded_to_watched;
          }
        };
        if (const auto* m = e.transaction.json()->message.parsed_legacy()) count(m->instructions);
        // A batched message holds its instructions per step, so the count is summed over the
        // steps.
        if (const auto* m = e.transaction.json()->message.parsed_batched()) {
          for (const auto& s : m->steps) count(s.instructions);
        }
      }
    }
  }
  EXPECT_EQ(watched, g.watched);
  EXPECT_EQ(watched_ok, g.watched_successful);
  EXPECT_EQ(partially_decoded_to_watched, g.watched_instructions_successful);
  EXPECT_EQ(failed, g.failed);
  EXPECT_EQ(batched, g.batched);
  // A share of 0.1 of 3000 transactions is about 300, and the bound of 200 leaves room below that.
  // These last two checks keep the equalities above from passing on empty lists.
  EXPECT_GT(g.watched.size(), 200u);
  EXPECT_GT(g.failed, 0u);
}

TEST(LargeBlock, GivenProgramIdsAndEnvelope) {
  korbal::testing::LargeBlockOptions o;
  o.transactions = 200;
  o.watched_share = 0.5;
  o.watched_program_ids = {"aG1XKvE7kP5PJAaPKnUrKTS2Nm8jPWUj9gRGMqSaivG"};
  o.rpc_envelope = true;
  auto g = korbal::testing::make_large_block(o);
  auto doc = json::parse(g.json);
  ASSERT_TRUE(doc);
  // With rpc_envelope set the block is not the root but the value of the root's "result" member.
  auto b = json::read_member<UiConfirmedBlock>(doc->root(), "result");
  ASSERT_TRUE(b) << b.error().message;
  std::set<std::string> ids{"aG1XKvE7kP5PJAaPKnUrKTS2Nm8jPWUj9gRGMqSaivG"};
  std::size_t n = 0;
  // touches() returns a bool, which adds 0 or 1.
  for (const auto& e : *b->transactions) n += touches(e, ids);
  EXPECT_EQ(n, g.watched.size());
  // The generator must depend on its options alone; the golden records of generated blocks rest on
  // this too.
  EXPECT_EQ(korbal::testing::make_large_block_json(o), g.json) << "same seed, same text";
}

}  // namespace
}  // namespace korbal::sdk
